#include "tests/support/mosquitto/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ahu::test {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";

int LoopbackSocket(uint16_t port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A port the kernel handed out just now; the broker binds it a moment later.
uint16_t FreePort() {
  sockaddr_in addr;
  const int fd = LoopbackSocket(0, addr);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  sockaddr_in addr;
  const int fd = LoopbackSocket(port, addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// fork + exec with standard output and error appended to `output`. The child gets SIGTERM
// should the thread that started it die first, so that no broker outlives a crashed test.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = ::open("/dev/null", O_RDWR);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(null, STDIN_FILENO);
  ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
  ::dup2(out >= 0 ? out : null, STDERR_FILENO);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Runs a command to its end; true when it exited with status 0.
bool Run(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = Spawn(argv, output);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

bool Mosquitto::Available() {
  return ::access(kMosquitto, X_OK) == 0 && ::access(kPasswd, X_OK) == 0;
}

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)), port_(FreePort()) {
  char pattern[] = "/tmp/ahu-mosquitto-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  configured_ = port_ != 0 && writeConfig();
}

Mosquitto::~Mosquitto() {
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool Mosquitto::writeConfig() const {
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "log_dest file " << dir_
       << "/mosquitto.log\n"
       // Run as whoever runs the tests, so that the log can be written (as root mosquitto
       // would otherwise switch to its own user).
       << "user " << CurrentUser() << "\n";
  if (options_.logging == MosquittoOptions::Logging::Packets) {
    conf << "log_type all\n"
         << "connection_messages true\n";
  } else {
    conf << "log_type error\n";
  }
  if (options_.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous " << (options_.alsoAnonymous ? "true" : "false") << "\n"
         << "password_file " << dir_ << "/passwords\n";
  }
  if (!options_.certFile.empty()) {
    conf << "certfile " << options_.certFile << "\n"
         << "keyfile " << options_.keyFile << "\n"
         << "cafile " << options_.caFile << "\n"
         << "require_certificate " << (options_.requireClientCertificate ? "true" : "false")
         << "\n";
  }
  for (const auto& line : options_.extraConfig) conf << line << "\n";
  conf.close();
  if (!conf) return false;
  return options_.user.empty() ||
         Run({kPasswd, "-b", "-c", dir_ + "/passwords", options_.user, options_.password},
             dir_ + "/mosquitto_passwd.out");
}

bool Mosquitto::Start(std::chrono::milliseconds limit) {
  if (!configured_) return false;
  Stop();
  pid_ = Spawn({kMosquitto, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out");
  if (pid_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // ended: a bad setting, or port taken
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Mosquitto::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Mosquitto::Log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ahu::test
