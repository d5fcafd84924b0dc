/*
 * Tests RunBlocking, which runs a job off the io thread and hands its result to the awaiting
 * coroutine, and OneShotEvent, which releases its waiters once fired. Each test drives its own
 * io_context on the test's thread, and the results are checked after run() or poll() has returned.
 * The coroutines capture the test's locals by reference, so those must outlive the run.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "base/async/blocking.h"
#include "base/async/event.h"

namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, ResumesOnTheIoThreadWithTheResult) {
  asio::io_context io;
  std::thread::id ioThread, jobThread, resumedOn;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        auto jobResult = ahu::async::RunBlocking([&] {
          jobThread = std::this_thread::get_id();
          return 42;
        });
        result = co_await std::move(jobResult);
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(jobThread, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
}

TEST(RunBlocking, KeepsRunGoingWhileAnAbandonedJobIsInFlight) {
  // The awaiting coroutine is destroyed (io stopped and restarted) while the job still runs;
  // run() must not return before the job has posted its result back.
  asio::io_context io;
  // Atomic because the job sets it on another thread than the one that reads it.
  std::atomic<bool> jobDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto slowJobDone = ahu::async::RunBlocking([&] {
          std::this_thread::sleep_for(100ms);
          jobDone = true;
          return 0;
        });
        co_await std::move(slowJobDone);
      },
      asio::detached);
  io.run();
  // Holds only if run() has waited out the 100 ms job; an early return would find false here.
  EXPECT_TRUE(jobDone);
}

TEST(OneShotEvent, FiresOnceAndWakesEveryWaiter) {
  asio::io_context io;
  ahu::async::OneShotEvent event;
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto fired = event.Wait();
          co_await std::move(fired);
          ++woken;
        },
        asio::detached);
  // poll() runs the handlers that are ready and returns without blocking, which leaves the three
  // coroutines parked in Wait.
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(event.Fire());
  EXPECT_FALSE(event.Fire());
  io.run();
  EXPECT_EQ(woken, 3);
  // A wait after the fact returns at once.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto alreadyFired = event.Wait();
        co_await std::move(alreadyFired);
        ++woken;
      },
      asio::detached);
  // A context whose run() has run out of work is stopped. Without the restart the next run() would
  // return at once and woken would stay at 3.
  io.restart();
  io.run();
  EXPECT_EQ(woken, 4);

  // Fired before anyone waited: the wait still returns at once.
  ahu::async::OneShotEvent early;
  EXPECT_TRUE(early.Fire());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto firedEarly = early.Wait();
        co_await std::move(firedEarly);
        ++woken;
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(woken, 5);
}

}  // namespace
