/*
 * Runs a real mosquitto broker on a loopback port for the life of an object. The constructor picks
 * a port, makes a temporary directory and writes the configuration and any password file into it;
 * Start refuses to run unless all of that worked, then spawns the broker and polls the port until
 * it answers. Start may be called again to restart on the same port and settings. The destructor
 * stops the process, then deletes the directory, log included.
 */
#include "tests/support/mosquitto/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/mosquitto/child.h"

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
  // Port 0 lets the kernel choose and getsockname reads the choice back; a failure leaves 0, which
  // the constructor takes as not configured.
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

// Starts argv with standard output and error appended to the file `output`.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = SpawnChild(argv, out, out);
  // The child has its own copy by now, so the parent gives up this one. After a failed open the
  // child was given -1, meaning /dev/null.
  if (out >= 0) ::close(out);
  return pid;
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
  // mkdtemp replaces the X's in place, hence the writable array. On failure dir_ stays empty and
  // the destructor has nothing to remove.
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  configured_ = port_ != 0 && writeConfig();
}

Mosquitto::~Mosquitto() {
  // The broker must be gone first, since it writes its log into the directory.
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
  // Closing flushes the buffer, so the check below also catches a write that failed late, as on a
  // full disk.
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
      // waitpid has reaped the child, so its pid is forgotten before Stop could signal a number
      // the system may reuse.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Out of time with the process still alive: pid_ stays set, so that Stop or the destructor ends
  // it.
  return false;
}

void Mosquitto::Stop() { StopChild(pid_); }

std::string Mosquitto::Log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ahu::test
