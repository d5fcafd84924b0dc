// Server.MaxConnsPerAddr on the device server: connections from one source address beyond
// the most are closed at once, others are not touched, and a place comes back when a
// connection closes; behind a balancer, the PROXY header's address is the one counted.
#include "base/tcp/per_address.h"

#include <string>
#include <vector>

#include "metrics/gateway.h"
#include "tests/server/door/with_door.h"

namespace ahu::testing {
namespace {

uint64_t Refused() {
  return metrics::Gateway()
      .terminalsRefused[metrics::Index(metrics::Refusal::MaxConnsPerAddr)]
      ->Value();
}

TEST(PerAddressLimit, EachAddressIsHeldToTheMost) {
  tcp::PerAddressLimit limit(2);
  const struct {
    const char* op;  // "take" or "give"
    const char* host;
    bool taken;  // for "take"
    std::size_t open;
  } steps[] = {
      {"take", "127.0.0.2", true, 1},  {"take", "127.0.0.2", true, 2},
      {"take", "127.0.0.2", false, 2}, {"take", "127.0.0.3", true, 1},
      {"give", "127.0.0.2", true, 1},  {"take", "127.0.0.2", true, 2},
      {"give", "127.0.0.3", true, 0},  {"give", "127.0.0.3", true, 0},  // nothing to give
      {"take", "::1", true, 1},
  };
  for (const auto& s : steps) {
    if (std::string_view(s.op) == "take") {
      EXPECT_EQ(limit.Take(s.host), s.taken) << s.host;
    } else {
      limit.Release(s.host);
    }
    EXPECT_EQ(limit.Open(s.host), s.open) << s.op << " " << s.host;
  }
}

class PerAddressTest : public WithDoor<ServerTest> {
 protected:
  // A terminal connected from the loopback address `source`, its first bytes written.
  asio::awaitable<void> ConnectFrom(Terminal& t, std::string source, Bytes first = {}) {
    auto connectOp = t.Connect(srv->ListenPort(), "127.0.0.1", 0, std::move(source));
    co_await std::move(connectOp);
    if (!first.empty()) {
      auto writeOp = t.Write(std::move(first));
      co_await std::move(writeOp);
    }
  }
  // Whether the gateway has ended the connection within `wait` (with nothing written).
  asio::awaitable<bool> Ended(Terminal& t, Clock::duration wait = 1s) {
    auto readOp = t.Read(wait);
    auto got = co_await std::move(readOp);
    co_return got.error == asio::error::eof || got.error == asio::error::connection_reset;
  }
};

TEST_F(PerAddressTest, BeyondTheMostFromOneAddressIsClosedOthersAreNotTouched) {
  server::DoorSettings door;
  door.maxConnsPerAddr = 2;
  StartWithDoor(door);
  loop.Run([&]() -> asio::awaitable<void> {
    const uint64_t before = Refused();
    Terminal a(io), b(io), c(io), other(io), again(io);
    auto first = ConnectFrom(a, "127.0.0.2");
    co_await std::move(first);
    auto second = ConnectFrom(b, "127.0.0.2");
    co_await std::move(second);
    auto third = ConnectFrom(c, "127.0.0.2");
    co_await std::move(third);
    auto fromOther = ConnectFrom(other, "127.0.0.3");
    co_await std::move(fromOther);
    auto thirdEnded = Ended(c);
    EXPECT_TRUE(co_await std::move(thirdEnded));
    for (Terminal* kept : {&a, &b, &other}) {
      auto keptEnded = Ended(*kept);
      EXPECT_FALSE(co_await std::move(keptEnded));
    }
    EXPECT_EQ(Refused(), before + 1);
    EXPECT_TRUE(Logged("terminal connection from 127.0.0.2:" + std::to_string(c.local.port()) +
                       " closed: as many connections are open from 127.0.0.2 as "
                       "Server.MaxConnsPerAddr allows (2)"));

    // One of them leaves: its place is free for the next from that address.
    a.Close();
    auto untilClosed = loop.Until([&] { return Count("客户端断开:") == 1; }, 1min);
    CO_ASSERT(co_await std::move(untilClosed));
    auto next = ConnectFrom(again, "127.0.0.2");
    co_await std::move(next);
    auto nextEnded = Ended(again);
    EXPECT_FALSE(co_await std::move(nextEnded));
    EXPECT_EQ(Refused(), before + 1);
  }());
}

// Behind a balancer every connection comes from its address: the header's is counted.
TEST_F(PerAddressTest, BehindABalancerTheHeadersAddressIsCounted) {
  server::DoorSettings door;
  door.proxyProtocol = true;
  door.maxConnsPerAddr = 1;
  StartWithDoor(door);
  auto header = [](const char* source, int port) {
    const std::string line = fmt::format("PROXY TCP4 {} 127.0.0.1 {} 9000\r\n", source, port);
    return Bytes(line.begin(), line.end());
  };
  loop.Run([&]() -> asio::awaitable<void> {
    const uint64_t before = Refused();
    Terminal a(io), b(io), c(io);
    auto first = ConnectFrom(a, "127.0.0.1", header("192.0.2.7", 40000));
    co_await std::move(first);
    auto second = ConnectFrom(b, "127.0.0.1", header("192.0.2.8", 40001));
    co_await std::move(second);
    auto third = ConnectFrom(c, "127.0.0.1", header("192.0.2.7", 40002));
    co_await std::move(third);
    auto thirdEnded = Ended(c);
    EXPECT_TRUE(co_await std::move(thirdEnded));
    auto firstEnded = Ended(a);
    EXPECT_FALSE(co_await std::move(firstEnded));
    auto secondEnded = Ended(b);
    EXPECT_FALSE(co_await std::move(secondEnded));
    EXPECT_EQ(Refused(), before + 1);
    EXPECT_TRUE(
        Logged("terminal connection from 192.0.2.7:40002 closed: as many connections "
               "are open from 192.0.2.7 as"));
  }());
}

}  // namespace
}  // namespace ahu::testing
