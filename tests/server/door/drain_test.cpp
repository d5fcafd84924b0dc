// The drain (Server::Drain, SIGUSR1) on simulated time: the listener closes at once, every
// terminal connection is closed at the drain rate, oldest first, each an ordinary close
// (devLogout for a registered unit); one record when the last is gone; the server runs on.
#include <algorithm>
#include <asio/detached.hpp>
#include <string>
#include <vector>

#include "metrics/gateway.h"
#include "tests/server/door/with_door.h"

namespace ahu::testing {
namespace {

class DrainTest : public WithDoor<ThreadsTest> {
 protected:
  void Start(int64_t rate) {
    server::DoorSettings door;
    door.drainRate = rate;
    StartWithDoor(door);
  }
};

TEST_P(DrainTest, EveryTerminalIsClosedAtTheRateAndTheListenerTakesNoMore) {
  constexpr int64_t kRate = 4;  // a second
  Start(kRate);
  loop.Run([&]() -> asio::awaitable<void> {
    // Six registered units and two connections that never send a byte.
    std::vector<std::unique_ptr<Terminal>> units, silent;
    for (int i = 0; i < 6; ++i) {
      units.push_back(std::make_unique<Terminal>(io));
      auto registration = Register(*units.back(), "D" + std::to_string(i));
      CO_ASSERT(co_await std::move(registration));
    }
    for (int i = 0; i < 2; ++i) {
      silent.push_back(std::make_unique<Terminal>(io));
      auto connectOp = Connect(*silent.back(), "");
      co_await std::move(connectOp);
    }
    auto untilAccepted = loop.Until([&] { return Count("新的设备接入") == 8; });
    CO_ASSERT(co_await std::move(untilAccepted));
    const uint16_t port = srv->ListenPort();

    const auto start = Clock::now();
    srv->Drain();
    EXPECT_TRUE(srv->Draining());
    EXPECT_EQ(metrics::Gateway().draining.Value(), 1);
    auto untilStartEnded = loop.Until([&] { return started.has_value(); });
    CO_ASSERT(co_await std::move(untilStartEnded));

    // No new connection is taken.
    asio::ip::tcp::socket late(io);
    asio::error_code refused;
    late.connect({asio::ip::make_address("127.0.0.1"), port}, refused);
    EXPECT_EQ(refused, asio::error::connection_refused);

    // Each terminal sees its connection end; when, tells the rate. Every terminal is
    // read at once, so that each end is seen when it comes.
    std::vector<Clock::duration> ended;
    std::vector<Terminal*> all;
    for (auto& t : units) all.push_back(t.get());
    for (auto& t : silent) all.push_back(t.get());
    for (Terminal* t : all) {
      asio::co_spawn(
          io,
          [](Terminal* t, Clock::time_point start,
             std::vector<Clock::duration>& ended) -> asio::awaitable<void> {
            for (;;) {  // the polls it still gets meanwhile are read past
              auto readOp = t->Read(1min);
              auto got = co_await std::move(readOp);
              if (!got.error) continue;
              EXPECT_TRUE(got.error == asio::error::eof ||
                          got.error == asio::error::connection_reset)
                  << got.error.message();
              ended.push_back(Clock::now() - start);
              co_return;
            }
          }(t, start, ended),
          asio::detached);
    }
    auto untilAllEnded = loop.Until([&] { return ended.size() == all.size(); }, 1min);
    CO_ASSERT(co_await std::move(untilAllEnded));
    std::sort(ended.begin(), ended.end());
    const Clock::duration step = std::chrono::milliseconds(1000) / kRate;
    for (int k = 0; k < static_cast<int>(ended.size()); ++k) {
      EXPECT_GE(ended[k], k * step - 1ms) << k;
      EXPECT_LE(ended[k], k * step + 100ms) << k;
    }
    auto untilDone = loop.Until([&] { return Logged("drained: no terminal connection is left"); });
    CO_ASSERT(co_await std::move(untilDone));
    EXPECT_EQ(Count("drained: no terminal connection is left"), 1u);
    EXPECT_TRUE(
        Logged("draining: the terminal listener is closed; 8 terminal connection(s) to "
               "close, at most 4 a second"));

    // An ordinary close each: every unit announced gone once, none announced again.
    std::vector<std::string> gone;
    for (const auto& call : gateway.Of("logout")) gone.push_back(call.id);
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"D0", "D1", "D2", "D3", "D4", "D5"}));
    EXPECT_EQ(gateway.Of("login").size(), 6u);
    EXPECT_EQ(srv->GetClient("D0"), nullptr);

    // A second drain changes nothing; the server is still there.
    srv->Drain();
    auto sleepOp = Sleep(5s);
    co_await std::move(sleepOp);
    EXPECT_EQ(Count("draining: the terminal listener is closed"), 1u);
  }());
}

INSTANTIATE_TEST_SUITE_P(Threads, DrainTest, ::testing::Values(1, 2), ThreadsName);

}  // namespace
}  // namespace ahu::testing
