/*
 * Runs a mosquitto of the benchmark's own on a loopback port. The constructor picks a free port
 * and writes a configuration into a new directory under /tmp; Start launches the broker with it
 * and tries to connect until it accepts, ends or the time is up. The destructor stops the process
 * and deletes the directory, log included. `configured_` carries the constructor's outcome to
 * Start, which must succeed before a client can connect.
 */
#include "tools/report-bench/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "tools/report-bench/child.h"

namespace reportbench {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel handed out just now; the broker binds it a moment later.
uint16_t FreePort() {
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stays 0 when bind or getsockname fails, which the constructor takes as having no port.
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const sockaddr_in addr = Loopback(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

}  // namespace

Broker::Broker() : port_(FreePort()) {
  char pattern[] = "/tmp/report-bench-XXXXXX";
  if (port_ == 0 || !::mkdtemp(pattern)) return;
  dir_ = pattern;
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n"
       << "log_type error\n"
       // Run as whoever runs the benchmark, so that the log can be written (as root
       // mosquitto would otherwise switch to its own user).
       << "user " << CurrentUser() << "\n"
       << "allow_anonymous true\n"
       << "max_queued_messages 0\n"
       << "max_inflight_messages 0\n";
  // Closing flushes, so the state read next also covers a write that fails only now.
  conf.close();
  configured_ = static_cast<bool>(conf);
}

Broker::~Broker() {
  // Comes before the directory is removed, since the broker keeps its log there.
  StopChild(pid_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool Broker::Start(std::chrono::milliseconds limit) {
  if (!configured_) return false;
  const std::string output = dir_ + "/mosquitto.out";
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = SpawnChild({kMosquitto, "-c", dir_ + "/mosquitto.conf"}, out, out);
  if (out >= 0) ::close(out);
  if (pid_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // ended: a bad setting, or port taken
      // waitpid has reaped the child, so the system may give its number to another process; the
      // destructor must not pass it to StopChild.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Time is up but the child still runs; `pid_` keeps it for the destructor to stop.
  return false;
}

}  // namespace reportbench
