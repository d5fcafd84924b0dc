#include "tools/report-bench/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace reportbench {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kStdbuf = "/usr/bin/stdbuf";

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

// fork + exec with stdout on `outFd` and stderr on `errFd` (or /dev/null when -1). The
// child gets SIGTERM should this process die first, so no broker is left behind.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
  ::dup2(errFd >= 0 ? errFd : null, STDERR_FILENO);
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace

void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

LocalBroker::LocalBroker() : port_(FreePort()) {
  char pattern[] = "/tmp/report-bench-XXXXXX";
  if (::mkdtemp(pattern)) dir_ = pattern;
  // Quiet (a packet log would cost the broker more than the gateway's messages), no
  // persistence, anonymous clients, and no cap on the subscriber's queue so that a slow
  // reader shows as late messages rather than lost ones.
  std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                          << "allow_anonymous true\n"
                                          << "persistence false\n"
                                          << "log_dest stderr\n"
                                          << "log_type error\n"
                                          << "max_queued_messages 0\n"
                                          << "max_inflight_messages 0\n"
                                          << "user " << CurrentUser() << "\n";
}

LocalBroker::~LocalBroker() {
  StopChild(pid_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool LocalBroker::Start(std::chrono::milliseconds limit) {
  if (dir_.empty() || port_ == 0) return false;
  const int log = ::open((dir_ + "/mosquitto.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = Spawn({kMosquitto, "-c", dir_ + "/mosquitto.conf"}, log, log);
  ::close(log);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Subscriber::Subscriber(uint16_t port) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  readFd_ = fds[0];
  // Line-buffered, or its lines would arrive in 4 KB blocks and the last ones at exit.
  pid_ = Spawn({kStdbuf, "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                "-t", "s", "-q", "1", "-i", "report-bench-sub"},
               fds[1], -1);
  ::close(fds[1]);
  reader_ = std::thread([this] { readLoop(); });
}

Subscriber::~Subscriber() {
  StopChild(pid_);  // its end of the pipe closes, the reader sees end of file
  if (reader_.joinable()) reader_.join();
  if (readFd_ >= 0) ::close(readFd_);
}

std::chrono::steady_clock::time_point Subscriber::LastArrival() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(lastArrivalNs_.load(std::memory_order_acquire)));
}

void Subscriber::readLoop() {
  static char buffer[1 << 16];  // one reader; a fixed buffer keeps it off the heap
  for (;;) {
    const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    uint64_t lines = 0;
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    if (lines == 0) continue;
    lastArrivalNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_release);
    received_.fetch_add(lines, std::memory_order_acq_rel);
  }
}

}  // namespace reportbench
