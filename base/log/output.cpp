// Standard output, shared by the gateway log, the cloud link's log and the "payload:"
// lines. One lock keeps texts whole and in order, whatever thread writes them.
#include "base/log/output.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/log/log.h"

namespace ahu::log {
namespace {

std::mutex mu;
Sink sink = nullptr;
void* sinkContext = nullptr;
std::atomic<bool> sinkSet{false};

// write(2) until everything is out. Interrupted calls are repeated; a non-blocking
// stdout that is full is waited for a while; any other failure drops the rest.
void WriteAll(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) <= 0) return;
    } else {
      return;
    }
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  std::lock_guard lock(mu);
  if (sink) {
    sink(text, sinkContext);
  } else {
    WriteAll(text);
  }
}

void SetSinkForTesting(Sink s, void* context) {
  std::lock_guard lock(mu);
  sink = s;
  sinkContext = context;
  sinkSet.store(s != nullptr, std::memory_order_relaxed);
}

bool SinkActive() { return sinkSet.load(std::memory_order_relaxed); }

}  // namespace ahu::log
