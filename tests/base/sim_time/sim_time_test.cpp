// tcp::Timer on simulated time behaves as Asio's timer does, and moves only with the clock;
// Loop drives it over one io_context or several, and over a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/tcp/timer.h"
#include "tests/support/run.h"

namespace ahu::testing {
namespace {

using sim::SimTimers;
using tcp::Timer;

static_assert(std::is_same_v<tcp::Clock, sim::SimClock>, "built on simulated time");

struct Outcome {
  std::optional<asio::error_code> ec;
  Clock::time_point at{};
};

// Starts a wait on `timer` that notes when and how it completed.
void Wait(Timer& timer, Outcome& out) {
  timer.async_wait([&out](const asio::error_code& ec) {
    out.ec = ec;
    out.at = Clock::now();
  });
}

class SimTime : public ::testing::Test {
 protected:
  asio::io_context io;
  Loop loop{io};
};

TEST_F(SimTime, AWaitCompletesWhenTheClockReachesItsExpiryAndNotBefore) {
  Timer timer(io.get_executor(), 10s);
  const auto expiry = timer.expiry();
  EXPECT_EQ(expiry - Clock::now(), 10s);
  Outcome out;
  Wait(timer, out);
  SimTimers::AdvanceTo(expiry - 1ns);
  io.poll();
  EXPECT_FALSE(out.ec);
  SimTimers::AdvanceTo(expiry);
  EXPECT_FALSE(out.ec);  // completed on the handler's executor, never inline
  io.poll();
  ASSERT_TRUE(out.ec);
  EXPECT_FALSE(*out.ec);
  EXPECT_EQ(out.at, expiry);
}

TEST_F(SimTime, RealTimeMovesNothing) {
  Timer timer(io.get_executor(), 1ms);
  Outcome out;
  Wait(timer, out);
  const auto before = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io.poll();
  EXPECT_FALSE(out.ec);
  EXPECT_EQ(Clock::now(), before);
}

TEST_F(SimTime, AnExpiryAlreadyPastCompletesAtOnce) {
  Timer timer(io.get_executor(), Clock::now() - 1s);
  Outcome out;
  Wait(timer, out);
  io.poll();
  ASSERT_TRUE(out.ec);
  EXPECT_FALSE(*out.ec);
}

struct EndCase {
  const char* name;
  void (*end)(std::optional<Timer>& timer);
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WaitEnded : public SimTime, public ::testing::WithParamInterface<EndCase> {};

// Each way of ending a pending wait, as Asio's timers do: operation_aborted, at once.
TEST_P(WaitEnded, WithOperationAborted) {
  std::optional<Timer> timer(std::in_place, io.get_executor(), 1h);
  Outcome out;
  Wait(*timer, out);
  const auto at = Clock::now();
  GetParam().end(timer);
  io.poll();
  ASSERT_TRUE(out.ec);
  EXPECT_EQ(*out.ec, asio::error::operation_aborted);
  EXPECT_EQ(out.at, at);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WaitEnded,
    ::testing::Values(
        EndCase{"Cancel", [](std::optional<Timer>& t) { EXPECT_EQ(t->cancel(), 1u); }},
        EndCase{"NewExpiry", [](std::optional<Timer>& t) { EXPECT_EQ(t->expires_after(1s), 1u); }},
        EndCase{"Destroyed", [](std::optional<Timer>& t) { t.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTime, AMovedTimerTakesItsWaitAlong) {
  std::vector<Timer> timers;
  timers.emplace_back(io.get_executor(), 5s);
  Outcome out;
  Wait(timers[0], out);
  timers.emplace_back(io.get_executor(), 1s);  // the first one moves
  EXPECT_EQ(timers[1].cancel(), 0u);
  loop.RunFor(10s);
  ASSERT_TRUE(out.ec);
  EXPECT_FALSE(*out.ec);
  EXPECT_EQ(timers[0].cancel(), 0u);
}

TEST_F(SimTime, PerOperationCancellationEndsThatWaitOnly) {
  Timer timer(io.get_executor(), 10s);
  asio::cancellation_signal signal;
  Outcome cancelled, kept;
  timer.async_wait(asio::bind_cancellation_slot(signal.slot(), [&](const asio::error_code& ec) {
    cancelled = {ec, Clock::now()};
  }));
  Wait(timer, kept);
  signal.emit(asio::cancellation_type::terminal);
  loop.RunFor(1min);
  ASSERT_TRUE(cancelled.ec && kept.ec);
  EXPECT_EQ(*cancelled.ec, asio::error::operation_aborted);
  EXPECT_FALSE(*kept.ec);
  EXPECT_EQ(kept.at - cancelled.at, 10s);
  signal.emit(asio::cancellation_type::terminal);  // after completion: nothing
}

TEST_F(SimTime, AWakeUpTimerIsNoDeadline) {
  Timer wake(io.get_executor(), Timer::time_point::max());
  Outcome out;
  Wait(wake, out);
  const auto before = Clock::now();
  // Nothing else pending: the loop has no time to move to.
  EXPECT_FALSE(loop.RunUntil([&] { return out.ec.has_value(); }, 1h));
  EXPECT_EQ(Clock::now(), before);
  wake.cancel();
  EXPECT_TRUE(loop.RunUntil([&] { return out.ec.has_value(); }));
}

TEST_F(SimTime, CoroutinesSleepAndWaitForConditionsInSimulatedTime) {
  std::vector<std::pair<int, Clock::duration>> seen;
  bool flag = false;
  const auto start = Clock::now();
  // Outlives the coroutines it makes (they refer to it): the test body's own.
  auto sleeper = [&](int id, Clock::duration d) -> asio::awaitable<void> {
    auto op = Sleep(d);
    co_await std::move(op);
    seen.emplace_back(id, Clock::now() - start);
    if (id == 2) flag = true;
  };
  loop.Run([&]() -> asio::awaitable<void> {
    asio::co_spawn(io, sleeper(1, 3min), asio::detached);
    asio::co_spawn(io, sleeper(2, 2s), asio::detached);
    auto untilOp = loop.Until([&] { return flag; }, 1h);
    EXPECT_TRUE(co_await std::move(untilOp));
    seen.emplace_back(0, Clock::now() - start);
    auto missOp = loop.Until([] { return false; }, 5s);
    EXPECT_FALSE(co_await std::move(missOp));
  }());
  loop.RunFor(1h);
  EXPECT_EQ(seen, (std::vector<std::pair<int, Clock::duration>>{{2, 2s}, {0, 2s}, {1, 3min}}));
}

// Two io_contexts, as with one io thread each: the loop runs them in turn on the test
// thread, takes the work one posts to the other on its turn, and moves the clock only when
// neither has anything left, to the earliest timer of both.
TEST_F(SimTime, TwoIoContextsRunInTurnOnOneClock) {
  asio::io_context other;
  Loop both{&io, &other};
  std::vector<std::string> events;
  const auto start = Clock::now();
  auto note = [&](std::string what) {
    events.push_back(what + "@" + std::to_string((Clock::now() - start) / 1s));
  };
  Timer here(io.get_executor(), 3s);
  Timer there(other.get_executor(), 1s);
  here.async_wait([&](const asio::error_code&) { note("here"); });
  there.async_wait([&](const asio::error_code&) {
    note("there");
    // Hands work to the first context, which answers after a wait of its own.
    asio::post(io, [&] {
      note("posted");
      auto reply = std::make_shared<Timer>(io.get_executor(), 1s);
      reply->async_wait(
          [&, reply](const asio::error_code&) { asio::post(other, [&] { note("answered"); }); });
    });
  });
  EXPECT_TRUE(both.RunUntil([&] { return events.size() == 4; }, 1min));
  EXPECT_EQ(events, (std::vector<std::string>{"there@1", "posted@1", "answered@2", "here@3"}));
}

// A socket on each io_context: what one writes the other reads at the same simulated time.
TEST_F(SimTime, BytesBetweenTwoIoContextsTakeNoTime) {
  asio::io_context other;
  Loop both{&io, &other};
  asio::ip::tcp::acceptor acceptor(other, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(other);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  std::array<char, 4> got{};
  std::optional<Clock::time_point> readAt;
  asio::async_read(server, asio::buffer(got), [&](const asio::error_code& ec, std::size_t) {
    if (!ec) readAt = Clock::now();
  });
  Timer later(io.get_executor(), 1h);  // something for the clock to move to
  later.async_wait([](const asio::error_code&) {});
  const auto written = Clock::now();
  asio::write(client, asio::buffer("ping", 4));
  ASSERT_TRUE(both.RunUntil([&] { return readAt.has_value(); }, 2h));
  EXPECT_EQ(*readAt, written);
  EXPECT_EQ(std::string(got.data(), 4), "ping");
}

// An io_context run by a thread of its own: its waits complete there when another thread
// moves the clock, and a pending wait keeps its run() going.
TEST_F(SimTime, AnIoThreadSeesTheClockMovedFromAnother) {
  asio::io_context other;
  std::atomic<bool> fired{false};
  std::atomic<std::thread::id> on{};
  Timer timer(other.get_executor(), 30s);
  timer.async_wait([&](const asio::error_code& ec) {
    on = std::this_thread::get_id();
    fired = !ec;
  });
  std::thread thread([&] { other.run(); });  // returns once the wait is done
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fired);
  SimTimers::Advance(30s);
  thread.join();
  EXPECT_TRUE(fired);
  EXPECT_NE(on.load(), std::this_thread::get_id());
}

// io_contexts run by threads of their own, as in production: the loop moves the clock only
// while those threads are all waiting, so each of them sees every step of it.
TEST_F(SimTime, IoThreadsOfTheirOwnFollowTheLoop) {
  asio::io_context a, b;
  std::mutex mu;
  std::vector<std::string> events;
  const auto start = Clock::now();
  auto ticker = [&](std::string name, Clock::duration every) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto op = Sleep(every);
      co_await std::move(op);
      std::lock_guard lock(mu);
      events.push_back(name + "@" + std::to_string((Clock::now() - start) / 1s));
    }
  };
  asio::co_spawn(a, ticker("a", 2s), asio::detached);
  asio::co_spawn(b, ticker("b", 3s), asio::detached);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  const bool done = loop.RunUntil(
      [&] {
        std::lock_guard lock(mu);
        return events.size() == 6;
      },
      1min);
  ta.join();
  tb.join();
  EXPECT_TRUE(done);
  std::lock_guard lock(mu);
  std::vector<std::string> sorted = events;  // a@6 and b@6 come in either order
  std::sort(sorted.begin() + 3, sorted.begin() + 5);
  EXPECT_EQ(sorted, (std::vector<std::string>{"a@2", "b@3", "a@4", "a@6", "b@6", "b@9"}));
}

}  // namespace
}  // namespace ahu::testing
