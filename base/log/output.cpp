// Standard output, shared by the gateway log, the cloud link's log and the "payload:"
// lines. One lock keeps texts whole and in order, whatever thread writes them. On the
// gathering thread, texts are kept and written together once per turn of its event
// loop: with thousands of terminals, one status report line each, that is one write(2)
// for many lines instead of one each.
#include "base/log/output.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/log.h"

namespace ahu::log {
namespace {

// A batch this large is written at once rather than kept for the end of the turn.
constexpr size_t kMaxGathered = 64 * 1024;

std::mutex mu;
Sink sink = nullptr;
void* sinkContext = nullptr;
std::atomic<bool> sinkSet{false};

// Gathering, all under `mu`.
std::thread::id gatherThread;
FlushScheduler scheduleFlush = nullptr;
void* scheduleContext = nullptr;
std::string gathered;
bool flushScheduled = false;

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

// Writes what is kept; `mu` held.
void WriteGathered() {
  if (gathered.empty()) return;
  WriteAll(gathered);
  gathered.clear();
  if (gathered.capacity() > 2 * kMaxGathered) std::string().swap(gathered);
}

}  // namespace

void WriteStdout(std::string_view text) {
  FlushScheduler schedule = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(mu);
    if (sink) {
      sink(text, sinkContext);
      return;
    }
    if (!scheduleFlush || std::this_thread::get_id() != gatherThread) {
      WriteGathered();  // what the gathering thread kept came first
      WriteAll(text);
      return;
    }
    gathered.append(text);
    if (gathered.size() >= kMaxGathered) {
      WriteGathered();
      return;
    }
    if (flushScheduled) return;
    flushScheduled = true;
    schedule = scheduleFlush;
    context = scheduleContext;
  }
  schedule(context);
}

void FlushStdout() {
  std::lock_guard lock(mu);
  flushScheduled = false;
  WriteGathered();
}

void GatherStdoutOnThisThread(FlushScheduler schedule, void* context) {
  // A process that returns from main or calls exit() loses nothing kept.
  static const bool flushAtExit = std::atexit(FlushStdout) == 0;
  (void)flushAtExit;
  std::lock_guard lock(mu);
  WriteGathered();
  gatherThread = std::this_thread::get_id();
  scheduleFlush = schedule;
  scheduleContext = context;
  flushScheduled = false;
}

void SetSinkForTesting(Sink s, void* context) {
  std::lock_guard lock(mu);
  WriteGathered();
  sink = s;
  sinkContext = context;
  sinkSet.store(s != nullptr, std::memory_order_relaxed);
}

bool SinkActive() { return sinkSet.load(std::memory_order_relaxed); }

}  // namespace ahu::log
