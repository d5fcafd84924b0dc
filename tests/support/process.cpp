/*
 * Runs child processes for tests and drives a local platform simulator through one. Process forks,
 * sends the child's output to files and polls for its exit; PlatformSim starts the simulator
 * through it, waits for a port file, then talks HTTP to the URL found there. The simulator's
 * message log is read straight from its data directory rather than over HTTP. PlatformSim declares
 * its temporary directory before its process, so destruction ends the child before the directory
 * is removed. Stop has to come before Start, which reuses the ports learned at the first launch.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ahu::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Folds both ways of ending into one number: exit code 3 stays 3, while death by SIGKILL (9)
// becomes 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// libcurl may deliver a body in several pieces, so each is appended; returning fewer bytes than
// were offered would make the transfer fail.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string Http(const std::string& url, const std::string* body) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Setting a body also turns the request from GET into POST. The text is passed without a length,
  // so it ends at its first NUL byte.
  if (body) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Only transport failures throw. An HTTP error status still counts as CURLE_OK here, and its
  // body goes back to the caller, where DataOf can judge it.
  if (rc != CURLE_OK) throw std::runtime_error("http " + url + ": " + curl_easy_strerror(rc));
  return answer;
}

// "2026-12-21T09:31:49.005Z", as the platform writes its log times.
std::chrono::system_clock::time_point ParseIsoTime(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
    throw std::runtime_error("not an ISO-8601 time: " + text);
  }
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
  // reads the fields as UTC, whatever the machine's time zone. The fraction is taken as whole
  // milliseconds ("005" is 5), so it must have three digits.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// The "data" member of a platform answer; throws when the platform refused.
nlohmann::json DataOf(const std::string& what, const std::string& body) {
  auto answer = nlohmann::json::parse(body);
  // An answer without a "code" reads as -1 and is treated as a refusal; a successful one without
  // "data" yields a JSON null.
  if (answer.value("code", -1) != 0) throw std::runtime_error(what + " refused: " + body);
  return answer.contains("data") ? answer["data"] : nlohmann::json();
}

// The lower end of the kernel's ephemeral port range.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // This default stays in place when the file cannot be opened.
  int low = 32768;
  in >> low;
  return low;
}

bool CanListen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  // Closing gives the port back for the caller's server to bind, so nothing reserves it in
  // between.
  close(fd);
  return ok;
}

}  // namespace

Process::Process(std::vector<std::string> argv, fs::path dir,
                 std::map<std::string, std::string> env, fs::path cwd) {
  static int counter = 0;
  // The counter keeps the output files of repeated runs apart: "/usr/bin/env" gives "env-1.out",
  // then "env-2.out" if it is started next.
  std::string tag = fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++counter);
  out_ = dir / (tag + ".out");
  err_ = dir / (tag + ".err");

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that `env` also sets is dropped, so the child sees a single entry for
    // that name, the caller's.
    if (!env.count(name)) envStrings.push_back(entry);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The output files are opened before chdir, so a relative `dir` is resolved against the
    // parent's working directory, not `cwd`.
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve does no PATH search, so argv[0] must be a path, and a relative one is resolved after
    // the chdir. On failure the child leaves with _exit, which skips the exit handlers and stream
    // buffers copied from the parent; the parent sees exit status 127, not an exception.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child, which would otherwise remain a zombie.
    Wait(5s);
  }
}

void Process::Signal(int sig) const { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A child can be reaped just once, so its status is kept and later calls return it without
  // another waitpid.
  while (!status_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      break;
    }
    // The deadline is tested after waitpid, so a timeout of zero still polls once; Running depends
    // on that.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool Process::Running() { return !Wait(0ms).has_value(); }

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
    // The child may have written the text and exited after the read above, so its output is read
    // once more before giving up.
    if (!Running()) return Stdout().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("ahu-test-" + std::to_string(rd()));
    // False means the name already exists, so another number is drawn; other errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which would terminate the program if
  // it escaped a destructor.
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text. Uplink therefore returns no entries before the
// log exists, and Stdout can be called before the child has created its file.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path SourceDir() { return AHU_SOURCE_DIR; }

fs::path BinaryDir() { return AHU_BINARY_DIR; }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so it is evaluated at least once, even with a
    // zero timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int FreePort() {
  int high = EphemeralLow();
  // With the usual lower end of 32768, ports are drawn from 22768 to 32767. At 12000 or below the
  // draw starts at 1024, and if that leaves no room under the ephemeral range it extends to 65535.
  int low = high > 12000 ? high - 10000 : 1024;
  if (high <= low) high = 65536;
  std::random_device rd;
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rd);
    if (CanListen(port)) return port;
  }
  throw std::runtime_error("no free loopback port found");
}

PlatformSim::PlatformSim(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
  launch(0, 0);
}

void PlatformSim::launch(int httpPort, int mqttPort) {
  fs::path portFile = data_.path() / "ports.json";
  // A port file left by an earlier run would end the wait below at once, before the new process
  // has reported its ports.
  fs::remove(portFile);
  // env is named by its full path and finds node through PATH, which Process itself does not
  // search.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "node",
                                   (SourceDir() / "tools/platform-sim/bin/platform-sim").string(),
                                   "serve",
                                   "--host",
                                   "127.0.0.1",
                                   "--http-port",
                                   std::to_string(httpPort),
                                   "--mqtt-port",
                                   std::to_string(mqttPort),
                                   "--port-file",
                                   portFile.string(),
                                   "--data-dir",
                                   data_.path().string()};
  argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
  process_ = std::make_unique<Process>(argv, data_.path());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(portFile)) {
    // Checking the child as well as the clock makes a failed start surface at once, with its error
    // output in the message.
    if (!process_->Running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("platform-sim did not start: " + process_->Stderr());
    std::this_thread::sleep_for(20ms);
  }
  auto ports = nlohmann::json::parse(ReadFile(portFile));
  url_ = ports.at("url").get<std::string>();
  // The reported ports replace the zeros of the first launch, which is what lets Start ask for the
  // same ones again.
  httpPort_ = ports.at("httpPort").get<int>();
  mqttPort_ = ports.at("mqttPort").get<int>();
}

std::string PlatformSim::Get(const std::string& path) const { return Http(url_ + path, nullptr); }

std::string PlatformSim::Post(const std::string& path, const std::string& json) const {
  return Http(url_ + path, &json);
}

void PlatformSim::Stop() {
  process_->Signal(SIGTERM);
  // SIGTERM gets 10 s to work before SIGKILL. Wait also reaps the child, so Running is false when
  // Start checks it.
  if (!process_->Wait(10s)) {
    process_->Signal(SIGKILL);
    process_->Wait(5s);
  }
}

void PlatformSim::Start() {
  if (process_->Running()) throw std::logic_error("platform-sim is still running");
  launch(httpPort_, mqttPort_);
}

void PlatformSim::SendCommand(const std::string& subDeviceId, const std::string& cmd,
                              const std::optional<nlohmann::json>& params) const {
  nlohmann::json body = {{"subDeviceId", subDeviceId}, {"cmd", cmd}};
  if (params) body["params"] = *params;
  // The returned data is dropped; DataOf is called for its exception on refusal.
  DataOf("command " + cmd, Post("/sim/command", body.dump()));
}

nlohmann::json PlatformSim::GetData(const std::string& path) const {
  return DataOf(path, Get(path));
}

std::vector<UplinkEntry> PlatformSim::Uplink() const {
  std::vector<UplinkEntry> entries;
  std::istringstream in(ReadFile(data_.path() / "uplink.jsonl"));
  std::string line;
  // A line still being written has no line end yet: it is left for the next call.
  while (std::getline(in, line) && !in.eof()) {
    auto j = nlohmann::ordered_json::parse(line);
    entries.push_back({j.at("seq").get<int64_t>(), ParseIsoTime(j.at("time").get<std::string>()),
                       j.at("topic").get<std::string>(), j.at("clientId").get<std::string>(),
                       j.at("message")});
  }
  return entries;
}

std::vector<UplinkEntry> PlatformSim::Uplink(const std::string& action,
                                             const std::string& subDeviceId) const {
  std::vector<UplinkEntry> found;
  for (auto& entry : Uplink()) {
    const auto& m = entry.message;
    // The is_object test must come before value(), which throws on JSON that is not an object.
    if (entry.topic != "s" || !m.is_object() || m.value("action", "") != action) continue;
    if (!subDeviceId.empty() && m.value("subDeviceId", "") != subDeviceId) continue;
    // Moving is fine because the vector is this call's own copy, parsed afresh from the file; `m`
    // refers into the entry and must not be used after this.
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace ahu::testing
