#include "tools/report-bench/subscriber.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "tools/support-cpp/process.h"

namespace reportbench {
namespace {

constexpr const char* kStdbuf = "/usr/bin/stdbuf";

}  // namespace

Subscriber::Subscriber(const std::string& host, uint16_t port,
                       const std::vector<std::string>& tls) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  readFd_ = fds[0];
  try {
    // Line-buffered, or its lines would arrive in 4 KB blocks and the last ones at exit.
    // Its standard output goes to the pipe, so that only readLoop touches the lines; its
    // standard error (nothing while it runs well) Process collects.
    std::vector<std::string> argv{
        kStdbuf, "-oL", "mosquitto_sub",   "-h", host, "-p", std::to_string(port), "-t", "s", "-q",
        "1",     "-i",  "report-bench-sub"};
    argv.insert(argv.end(), tls.begin(), tls.end());
    process_ = std::make_unique<ahu::support::Process>(
        argv, ahu::support::ProcessOptions{.outFd = fds[1]});
  } catch (const std::system_error&) {
    // not started: no pipe or no fork
  }
  ::close(fds[1]);
  if (process_) reader_ = std::thread([this] { readLoop(); });
}

Subscriber::~Subscriber() {
  // SIGTERM and wait: its end of the pipe closes, the reader sees end of file.
  if (process_) process_->Stop();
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
