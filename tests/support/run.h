#pragma once
// Running io_contexts from the test thread: until a condition holds, for a while, or until
// one coroutine has finished; and, inside a coroutine, waiting for a condition or a time.
//
// A test built on simulated time (a test program linking the *_sim libraries, where
// AHU_SIMULATED_TIME is defined) runs whatever is ready, lets segments still on their way
// between the process's loopback sockets arrive, and then moves the clock straight to the
// next timer of any of its io_contexts: waits of minutes take no time and every duration
// is exact. Otherwise the loop runs on real time.
//
// Several io_contexts (one per io thread in production) are run in turn on the test
// thread: work that crosses from one to another is posted there and taken on its turn, and
// the clock moves only when none of them has anything left to do. io_contexts that
// threads of their own run, as in production, follow the loop as well: it moves the clock
// only while every other thread of the process is waiting.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/tcp/timer.h"

// An assertion inside a test coroutine, which cannot use ASSERT_* (those `return`).
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace ahu::testing {

using namespace std::chrono_literals;
using Clock = tcp::Clock;

// Waits for `time` on the coroutine's io_context; true when the time ran out, false when
// the wait was cancelled.
inline asio::awaitable<bool> Sleep(Clock::duration time) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::Timer timer(tcp::ContextExecutor(executor), time);
  asio::error_code ec;
  auto waitOp = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waitOp);
  co_return !ec;
}

class Loop {
 public:
  using Duration = Clock::duration;
#ifdef AHU_SIMULATED_TIME
  // How long Run lets a task take by default: on simulated time an hour costs nothing.
  static constexpr Duration kRunLimit = std::chrono::hours(1);
#else
  static constexpr Duration kRunLimit = std::chrono::seconds(60);
#endif

  explicit Loop(asio::io_context& io) : ios_{&io} {}
  Loop(std::initializer_list<asio::io_context*> ios) : ios_(ios) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs until `done()` holds (checked after every handler); false when `limit` passed
  // first, or when nothing is left that could make it hold.
  bool RunUntil(const std::function<bool()>& done, Duration limit = 10s) {
    const auto end = Clock::now() + limit;
    const auto realEnd = std::chrono::steady_clock::now() + kRealLimit;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= realEnd) return false;
      checkWaiters();  // the test may have changed what they wait for between runs
      if (Clock::now() >= end) {
        // What the last moment made ready still runs; the clock moves no further.
        while (runReady()) {
          if (done()) return true;
        }
        return false;
      }
      if (!step(end, done)) return done();
    }
  }

  // Runs whatever happens for `time`.
  void RunFor(Duration time) {
    RunUntil([] { return false; }, time);
  }

  // Starts `task` on the first io_context; an exception out of it fails the test. The
  // flag turns true once it has finished.
  std::shared_ptr<bool> Spawn(asio::awaitable<void> task) {
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(*ios_.front(), std::move(task), [finished](std::exception_ptr e) {
      *finished = true;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "task failed: " << ex.what();
      } catch (...) {
        ADD_FAILURE() << "task failed with an exception that is not a std::exception";
      }
    });
    return finished;
  }

  // Runs `task` on the first io_context to its end and returns its result; rethrows what
  // it threw; throws when it did not finish within `limit`.
  template <class T>
  T Run(asio::awaitable<T> task, Duration limit = kRunLimit) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(*ios_.front(), std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      finished = true;
    });
    finish(finished, failure, limit);
    return std::move(*result);
  }
  void Run(asio::awaitable<void> task, Duration limit = kRunLimit) {
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(*ios_.front(), std::move(task), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
    });
    finish(finished, failure, limit);
  }

  // For a coroutine on one of the loop's io_contexts: waits until `done()` holds (checked
  // after every handler the loop runs) or `limit` has passed; returns done(). A template,
  // so that the argument is the caller's lambda itself: g++ 12 mishandles a temporary with
  // a destructor (a std::function) in an awaited expression.
  template <class P>
  asio::awaitable<bool> Until(P done, Duration limit = 10s) {
    if (done()) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    Waiter waiter{done, tcp::Timer(tcp::ContextExecutor(executor), limit)};
    waiters_.push_back(&waiter);
    asio::error_code ec;
    auto waitOp = waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waitOp);
    std::erase(waiters_, &waiter);
    co_return waiter.done();
  }

 private:
  struct Waiter {
    std::function<bool()> done;
    tcp::Timer timer;  // the limit; cancelled once done() holds
    bool met = false;
  };

  // A guard against a loop that never lets time move (a task that posts itself for ever).
  static constexpr auto kRealLimit = std::chrono::seconds(60);

  void finish(const bool& finished, const std::exception_ptr& failure, Duration limit) {
    RunUntil([&] { return finished; }, limit);
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("the task did not finish in time");
  }

  // Wakes the coroutines whose condition holds now.
  void checkWaiters() {
    for (Waiter* w : std::vector<Waiter*>(waiters_)) {
      if (!w->met && w->done()) {
        w->met = true;
        w->timer.cancel();
      }
    }
  }

  // Runs one ready handler of any io_context; false when none was ready.
  bool runReady() {
    for (asio::io_context* io : ios_) {
      if (io->stopped()) io->restart();
      if (io->poll_one() > 0) {
        checkWaiters();
        return true;
      }
    }
    return false;
  }

#ifdef AHU_SIMULATED_TIME
  // How long a real segment may take to be delivered at the most; beyond it the loop goes
  // on all the same (a socket whose peer never reads keeps its segments, for one).
  static constexpr auto kInFlightLimit = std::chrono::seconds(2);
  // A last look for work that the in-flight check does not see (the peer's side of a new
  // connection completes when the handshake's last segment, which carries nothing, lands).
  static constexpr auto kGrace = std::chrono::microseconds(500);

  // One step: a ready handler, else the next timer (no later than `end`); false when
  // nothing is pending at all.
  bool step(Clock::time_point end, const std::function<bool()>& done) {
    if (runReady()) return true;
    const auto realNow = [] { return std::chrono::steady_clock::now(); };
    for (const auto until = realNow() + kInFlightLimit;
         sim::SimTimers::InFlight() && realNow() < until;) {
      if (runReady()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    for (const auto until = realNow() + kGrace; realNow() < until;) {
      if (runReady()) return true;
      std::this_thread::yield();
    }
    // What the other threads did meanwhile (a log record, a call recorded) may be what a
    // condition waits for: it must hold at this moment, before the clock moves on.
    checkWaiters();
    if (runReady() || done()) return true;
    const auto next = sim::SimTimers::Next();
    if (!next) return false;
    sim::SimTimers::AdvanceTo(std::min(*next, end));
    return true;
  }
#else
  bool step(Clock::time_point, const std::function<bool()>&) {
    if (runReady()) return true;
    asio::io_context& first = *ios_.front();
    if (ios_.size() == 1 && first.run_one_for(std::chrono::milliseconds(5)) > 0) {
      checkWaiters();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
  }
#endif

  std::vector<asio::io_context*> ios_;
  std::vector<Waiter*> waiters_;
};

// Runs `task` to its end on an io_context of its own and returns its result (Loop::Run).
template <class T>
T RunToEnd(asio::awaitable<T> task) {
  asio::io_context io;
  Loop loop(io);
  return loop.Run(std::move(task));
}

}  // namespace ahu::testing
