/*
 * Runs a fixed set of io_contexts, one thread to each, and decides which of them a new session
 * goes to. IoThreadsSetting picks the number, IoPool owns the contexts and their threads, and
 * SessionSpread counts open sessions per context over the pointers it is given. Each context can
 * also carry a heartbeat coroutine, whose last time Stalled compares with the clock from outside.
 */
#include "server/io_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <optional>

#include "base/tcp/clock.h"
#include "base/tcp/timer.h"
#include "schema/config_keys.h"

namespace ahu::server {

IoThreads IoThreadsSetting(const cpu::CgroupFiles& cgroup) {
  const int64_t written = schema::ReadInt(schema::Key("Server.Threads"));
  std::size_t wanted = 0;
  IoThreads threads;
  // Zero and negative values count as absent and fall through to the CPU count.
  if (written > 0) {
    wanted = static_cast<std::size_t>(written);
    threads.source = fmt::format("Server.Threads = {}", written);
  } else {
    const cpu::Usable usable = cpu::UsableCpus(cgroup);
    wanted = usable.cpus;
    threads.source = "Server.Threads absent: the CPUs the process may run on, " + usable.source;
  }
  threads.count = std::clamp<std::size_t>(wanted, 1, kMaxIoThreads);
  // Only a cut from above is noted in the source text; a wanted count of 0 raised to 1 is not.
  if (threads.count < wanted) threads.source += fmt::format(", at most {}", kMaxIoThreads);
  return threads;
}

struct IoPool::Context {
  asio::io_context io{1};  // one thread runs it
  // Keeps run() going while the context has nothing to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  // tcp::Clock's time of the last heartbeat, in its ticks since its epoch; 0: none yet.
  std::atomic<int64_t> lastBeat{0};
  // Not atomic, unlike lastBeat, so StartHeartbeats and Stalled must not run at the same time.
  bool beating = false;
};

namespace {

int64_t Ticks(tcp::Clock::time_point t) { return t.time_since_epoch().count(); }

asio::awaitable<void> Beat(std::atomic<int64_t>& lastBeat, std::chrono::milliseconds period) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::Timer timer(tcp::ContextExecutor(executor));
  for (;;) {
    // Runs on the context's own thread, so a handler that blocks that thread also holds back the
    // beat.
    lastBeat.store(Ticks(tcp::Clock::now()), std::memory_order_relaxed);
    timer.expires_after(period);
    asio::error_code ec;
    auto waitOp = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waitOp);
    if (ec) co_return;
  }
}

}  // namespace

IoPool::IoPool(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    contexts_.push_back(std::make_unique<Context>());
  }
}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  if (!threads_.empty()) return;
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = context->io] { io.run(); });
  }
}

// Every context is told to stop before the first join, so the threads wind down side by side.
// Handlers still queued are not run. It must not be called from a pool thread, which would then
// join itself. Nothing restarts the contexts, so stopping is final; a repeated call finds no
// threads and does no harm.
void IoPool::Stop() {
  for (auto& context : contexts_) {
    context->work.reset();
    context->io.stop();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void IoPool::StartHeartbeats(std::chrono::milliseconds period) {
  for (auto& context : contexts_) {
    if (context->beating) continue;
    context->beating = true;
    // Counted from now: a context that never gets to its first beat is stalled as well.
    context->lastBeat.store(Ticks(tcp::Clock::now()), std::memory_order_relaxed);
    asio::co_spawn(context->io, Beat(context->lastBeat, period), asio::detached);
  }
}

// With maxAge 5 s at time 100 s, a last beat at 94 s is listed and one at 95 s is not. maxAge
// needs to be well above the heartbeat period, or healthy contexts show up between beats.
std::vector<std::size_t> IoPool::Stalled(std::chrono::milliseconds maxAge) const {
  std::vector<std::size_t> out;
  const int64_t oldest = Ticks(tcp::Clock::now() - maxAge);
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    const int64_t beat = contexts_[i]->lastBeat.load(std::memory_order_relaxed);
    if (contexts_[i]->beating && beat < oldest) out.push_back(i);
  }
  return out;
}

std::vector<asio::io_context*> IoPool::Contexts() const {
  std::vector<asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& context : contexts_) out.push_back(&context->io);
  return out;
}

// Scans once round the ring from `from`; the strict comparison leaves a tie with the first one
// met. For open counts 2, 1, 1 the result is 1 from index 1, but 2 from index 2.
std::size_t FewestFirst(std::span<const std::size_t> open, std::size_t from) {
  const std::size_t n = open.size();
  if (n == 0) return 0;
  std::size_t best = from % n;
  for (std::size_t step = 1; step < n; ++step) {
    const std::size_t i = (from + step) % n;
    if (open[i] < open[best]) best = i;
  }
  return best;
}

SessionSpread::SessionSpread(std::vector<asio::io_context*> contexts)
    : contexts_(std::move(contexts)),
      open_(std::make_unique<std::atomic<std::size_t>[]>(contexts_.size())),
      scratch_(contexts_.size()) {}

// Starting after the last choice makes equal contexts take turns. scratch_ and next_ are
// unguarded, so calls must not overlap, while Release may come from other threads. There must be
// at least one context.
std::size_t SessionSpread::Take() {
  for (std::size_t i = 0; i < scratch_.size(); ++i) {
    scratch_[i] = open_[i].load(std::memory_order_relaxed);
  }
  const std::size_t chosen = FewestFirst(scratch_, next_);
  next_ = chosen + 1;
  open_[chosen].fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

// Owed exactly once for each Take, with the index it returned; an extra call at 0 would wrap the
// count and make the context look the fullest.
void SessionSpread::Release(std::size_t index) {
  open_[index].fetch_sub(1, std::memory_order_relaxed);
}

std::vector<std::size_t> SessionSpread::Open() const {
  std::vector<std::size_t> out(contexts_.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = open_[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace ahu::server
