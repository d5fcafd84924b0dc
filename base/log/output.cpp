// Standard output, shared by the gateway log, the cloud link's log and the "payload:"
// lines. One lock keeps texts whole and in order, whatever thread writes them.
//
// Without the writer (tests, tools), each text is written at once by the thread that
// writes it. With it (StartStdoutWriter), a text is copied into a bounded buffer and a
// thread of its own writes the buffer out: a reader that is slow, or stopped, holds up
// that thread alone, and the io threads wait only when the buffer is full. The writer
// lets texts gather for a moment before each write, so that thousands of report lines
// a second cost a few write(2) calls; a write takes whole texts only, as many as there
// are.
#include "base/log/output.h"

#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/log/log.h"

namespace ahu::log {
namespace {

// write(2) until everything is out. Interrupted calls are repeated; a non-blocking
// stdout that is full is waited for, at most `fullWait` ms at a time (-1: as long as it
// takes); any other failure drops the rest.
void WriteAll(iovec* pieces, int count, int fullWait) {
  while (count > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, pieces, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&pfd, 1, fullWait) <= 0 && fullWait >= 0) return;
      continue;
    }
    if (n <= 0) return;
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}

void WriteAll(std::string_view text, int fullWait) {
  iovec piece{const_cast<char*>(text.data()), text.size()};
  WriteAll(&piece, 1, fullWait);
}

// A text written without the writer may wait this long for a full non-blocking stdout.
constexpr int kDirectFullWaitMs = 1000;

// Everything below is guarded by `mu`, except where said.
struct Output {
  std::mutex mu;
  Sink sink = nullptr;
  void* sinkContext = nullptr;

  // The writer and its buffer: a ring of `capacity` bytes holding `used` bytes from
  // `head` on. Texts are appended whole; the ring goes back to its start whenever it is
  // empty, so that a writer that keeps up touches only the first pages of it.
  bool running = false;
  bool stopping = false;
  StdoutWriterOptions options;
  std::unique_ptr<char[]> ring;
  size_t capacity = 0, head = 0, used = 0;
  uint64_t appended = 0;         // bytes ever appended
  uint64_t written = 0;          // bytes ever taken off by the writer (written or dropped)
  bool writerIdle = false;       // the writer waits for a first text
  bool writing = false;          // the writer is in write(2), outside the lock
  int flushWaiters = 0;          // FlushStdout calls waiting: the writer does not linger
  std::condition_variable data;  // the writer waits here: for texts, or while they gather
  std::condition_variable room;  // producers wait here while the ring is full
  std::condition_variable done;  // FlushStdout waits here for `written`
  std::thread thread;

  size_t Free() const { return capacity - used; }
  bool Hurry() const { return stopping || flushWaiters > 0 || used >= capacity / 2; }

  // `text` behind what the ring holds; it fits.
  void Append(std::string_view text) {
    size_t tail = (head + used) % capacity;
    const size_t first = std::min(text.size(), capacity - tail);
    std::copy_n(text.data(), first, ring.get() + tail);
    std::copy_n(text.data() + first, text.size() - first, ring.get());
    used += text.size();
    appended += text.size();
  }

  void Run();
};

// Never destroyed: the writer thread and exit-time flushes may use it to the very end.
Output& Out() {
  static Output* const out = new Output();
  return *out;
}

std::atomic<bool> sinkSet{false};

void Output::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    while (used == 0 && !stopping) {
      writerIdle = true;
      data.wait(lock);
      writerIdle = false;
    }
    if (used == 0) return;  // stopping, and everything is out
    // Let more texts come, unless someone waits for them or the ring is filling.
    if (!Hurry()) data.wait_for(lock, options.gather, [this] { return Hurry(); });

    // Everything held goes out in one write: whole texts only, in two pieces when the
    // ring wraps.
    const size_t bytes = used;
    iovec pieces[2];
    const size_t first = std::min(bytes, capacity - head);
    pieces[0] = {ring.get() + head, first};
    pieces[1] = {ring.get(), bytes - first};
    writing = true;
    lock.unlock();
    WriteAll(pieces, bytes > first ? 2 : 1, -1);
    lock.lock();
    writing = false;
    head = (head + bytes) % capacity;
    used -= bytes;
    written += bytes;
    if (used == 0) head = 0;
    room.notify_all();
    done.notify_all();
  }
}

// Waits until the writer has taken off everything appended so far; `lock` holds `mu`.
void AwaitWritten(Output& out, std::unique_lock<std::mutex>& lock) {
  const uint64_t target = out.appended;
  if (out.written >= target) return;
  ++out.flushWaiters;
  out.data.notify_one();
  out.done.wait(lock, [&] { return out.written >= target; });
  --out.flushWaiters;
}

// A forked child has none of its parent's threads, and may find `mu` held by one of
// them: it starts over without the writer. What its parent's writer still held is the
// parent's to write, not the child's.
void AfterForkInChild() {
  Output& out = Out();
  new (&out.mu) std::mutex();
  new (&out.data) std::condition_variable();
  new (&out.room) std::condition_variable();
  new (&out.done) std::condition_variable();
  new (&out.thread) std::thread();  // the parent's thread object; nothing to join here
  out.running = out.stopping = out.writerIdle = out.writing = false;
  out.flushWaiters = 0;
  out.head = out.used = 0;
  out.written = out.appended;
}

// The text as given, whole, to the sink, standard output or the writer's buffer.
void WriteText(Output& out, std::string_view text) {
  std::unique_lock lock(out.mu);
  if (out.sink) {
    out.sink(text, out.sinkContext);
    return;
  }
  if (!out.running) {
    WriteAll(text, kDirectFullWaitMs);
    return;
  }
  if (text.size() > out.capacity) {
    // Larger than the whole buffer: once what came before it is out, it is written here,
    // with the lock held so that nothing comes between.
    ++out.flushWaiters;  // the writer does not linger meanwhile
    out.data.notify_one();
    out.room.wait(lock, [&] { return out.used == 0 && !out.writing; });
    --out.flushWaiters;
    WriteAll(text, -1);
    return;
  }
  // Only a full buffer holds the producer up.
  out.room.wait(lock, [&] { return out.Free() >= text.size(); });
  out.Append(text);
  // The writer needs a nudge only when it sleeps without texts, or when its lingering
  // should end early because the buffer is filling.
  if (out.writerIdle || out.used >= out.capacity / 2) out.data.notify_one();
}

}  // namespace

void WriteStdout(std::string_view text, Priority priority) {
  Output& out = Out();
  if (!sinkSet.load(std::memory_order_relaxed) && OnJournal()) {
    // Each thread keeps its buffer for the prefixed text, so that a report line costs no
    // allocation once the first has grown it.
    thread_local std::string prefixed;
    constexpr size_t kKept = 64 << 10;
    prefixed.clear();
    AppendPrefixedLines(text, priority, prefixed);
    WriteText(out, prefixed);
    if (prefixed.capacity() > kKept) std::string().swap(prefixed);
    return;
  }
  WriteText(out, text);
}

void FlushStdout() {
  Output& out = Out();
  std::unique_lock lock(out.mu);
  if (out.running) AwaitWritten(out, lock);
}

void StartStdoutWriter(StdoutWriterOptions options) {
  static const bool hooks = [] {
    // A process that returns from main or calls exit() loses nothing held; a forked
    // child writes for itself.
    std::atexit(FlushStdout);
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
    return true;
  }();
  (void)hooks;
  Output& out = Out();
  std::lock_guard lock(out.mu);
  if (out.running) return;
  out.options = options;
  out.capacity = std::max<size_t>(options.bufferBytes, 1);
  // Untouched pages cost no memory: only as much of the ring as output needs is ever in use.
  out.ring = std::make_unique_for_overwrite<char[]>(out.capacity);
  out.head = out.used = 0;
  out.stopping = false;
  out.running = true;
  out.thread = std::thread([&out] { out.Run(); });
}

void StopStdoutWriter() {
  Output& out = Out();
  std::thread thread;
  {
    std::unique_lock lock(out.mu);
    if (!out.running) return;
    out.stopping = true;
    out.data.notify_one();
    thread = std::move(out.thread);
  }
  thread.join();
  std::lock_guard lock(out.mu);
  out.running = false;
  out.stopping = false;
  out.ring.reset();
  out.capacity = 0;
}

void SetSinkForTesting(Sink s, void* context) {
  Output& out = Out();
  std::unique_lock lock(out.mu);
  if (out.running) AwaitWritten(out, lock);  // what was written before goes out first
  out.sink = s;
  out.sinkContext = context;
  sinkSet.store(s != nullptr, std::memory_order_relaxed);
}

bool SinkActive() { return sinkSet.load(std::memory_order_relaxed); }

}  // namespace ahu::log
