// Server.ProxyProtocol on the device server: the PROXY header is read before anything
// else, its source address is the terminal's, and a connection without a valid header is
// closed, counted and logged at most once a second. On simulated time.
#include <string>
#include <vector>

#include "metrics/gateway.h"
#include "tests/server/door/with_door.h"

namespace ahu::testing {
namespace {

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A v2 header as send-proxy-v2 writes it for TCP over IPv4, 192.0.2.7:50000 to
// 198.51.100.1:9000; or the LOCAL command of a health check.
Bytes V2(bool local = false) {
  Bytes b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  const Bytes tail =
      local ? Bytes{0x20, 0x00, 0x00, 0x00}
            : Bytes{0x21, 0x11, 0x00, 0x0C, 192, 0, 2, 7, 198, 51, 100, 1, 0xC3, 0x50, 0x23, 0x28};
  return Cat(b, tail);
}
const Bytes kV1 = Of("PROXY TCP6 2001:db8::5 ::1 50001 9000\r\n");
const Bytes kV2 = V2();

uint64_t Refused() {
  return metrics::Gateway()
      .terminalsRefused[metrics::Index(metrics::Refusal::ProxyHeader)]
      ->Value();
}

class ProxyProtocolTest : public WithDoor<ServerTest> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server::DoorSettings door;
    door.proxyProtocol = true;
    StartWithDoor(door);
  }
  std::vector<std::string> Peers() const {
    std::vector<metrics::TerminalRow> rows;
    for (std::size_t s = 0; s < metrics::TerminalTable::kShards; ++s) terminals.CopyShard(s, rows);
    std::vector<std::string> peers;
    for (const auto& r : rows) peers.push_back(r.peer);
    return peers;
  }
  // Connects and writes each of `writes` in turn, `gap` apart.
  asio::awaitable<void> Send(Terminal& t, std::vector<Bytes> writes, Clock::duration gap = 0s) {
    auto connectOp = t.Connect(srv->ListenPort());
    co_await std::move(connectOp);
    for (auto& w : writes) {
      auto writeOp = t.Write(std::move(w));
      co_await std::move(writeOp);
      auto sleepOp = Sleep(gap);
      co_await std::move(sleepOp);
    }
  }
};

TEST_F(ProxyProtocolTest, TheHeadersAddressIsTheTerminalsAndItsBytesNeverReachTheIdentity) {
  const struct {
    const char* name;
    std::vector<Bytes> writes;  // what the balancer relays, in separate writes
    std::string peer;           // "": the connection's own
  } cases[] = {
      {"v1 and the packet in one segment", {Cat(kV1, Of("AHU-1"))}, "[2001:db8::5]:50001"},
      {"v2 and the packet in one segment", {Cat(V2(), Of("AHU-1"))}, "192.0.2.7:50000"},
      {"v2 LOCAL", {Cat(V2(true), Of("AHU-1"))}, ""},
      {"v1 in pieces",
       {Of("PROXY TCP6 2001:db8"), Of("::5 ::1 50001 9000\r"), Of("\nAHU-1")},
       "[2001:db8::5]:50001"},
      {"v2 in pieces",
       {Bytes(kV2.begin(), kV2.begin() + 13), Bytes(kV2.begin() + 13, kV2.end()), Of("AHU-1")},
       "192.0.2.7:50000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logins = gateway.Of("login").size();
    Terminal t(io);
    loop.Run([&]() -> asio::awaitable<void> {
      auto sendOp = Send(t, c.writes, 100ms);
      co_await std::move(sendOp);
      auto readFirstPoll = t.Read(30s);
      auto poll = co_await std::move(readFirstPoll);
      CO_ASSERT(poll.bytes == kPollFrame);
      auto untilFiled = loop.Until([&] { return gateway.Of("login").size() == logins + 1; });
      CO_ASSERT(co_await std::move(untilFiled));
    }());
    EXPECT_EQ(gateway.Of("login").back().id, "AHU-1");
    const std::string own = "127.0.0.1:" + std::to_string(t.local.port());
    const std::string peer = c.peer.empty() ? own : c.peer;
    EXPECT_EQ(Peers(), std::vector<std::string>{peer});
    EXPECT_TRUE(Logged("新的设备接入:" + peer));
    t.Close();
    loop.RunUntil([&] { return Peers().empty(); });
  }
}

TEST_F(ProxyProtocolTest, AConnectionWithoutAValidHeaderIsClosedAndNeverAnnounced) {
  const struct {
    const char* name;
    std::vector<Bytes> writes;
    Clock::duration closedWithin;  // from the connection on
  } cases[] = {
      {"nothing at all", {}, 5s + 100ms},
      {"a bare registration packet", {Of("AHU-1")}, 100ms},
      {"half a header, then silence", {Of("PROXY TCP4 192.0.2.7 ")}, 5s + 100ms},
      {"a malformed line", {Of("PROXY TCP4 192.0.2.07 198.51.100.1 1 2\r\nAHU-1")}, 100ms},
      {"a line too long", {Of("PROXY UNKNOWN " + std::string(120, 'x'))}, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = Refused();
    Terminal t(io);
    loop.Run([&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      auto sendOp = Send(t, c.writes);
      co_await std::move(sendOp);
      // The gateway ends the connection, and writes nothing before.
      auto readOp = t.Read(1min);
      auto got = co_await std::move(readOp);
      EXPECT_TRUE(got.bytes.empty());
      EXPECT_TRUE(got.error == asio::error::eof || got.error == asio::error::connection_reset)
          << got.error.message();
      EXPECT_LE(Clock::now() - start, c.closedWithin);
      EXPECT_GE(Clock::now() - start, c.closedWithin - 200ms);
    }());
    EXPECT_EQ(Refused(), before + 1);
    EXPECT_TRUE(gateway.Calls().empty());
    EXPECT_TRUE(Peers().empty());
    EXPECT_FALSE(Logged("新的设备接入"));
  }
}

// A flood of bad connections: the first is logged, then at most one record a second,
// which tells how many came since the one before.
TEST_F(ProxyProtocolTest, RefusalsAreLoggedAtMostOnceASecond) {
  const std::string record = "closed: no valid PROXY header (not a PROXY header)";
  loop.Run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 5; ++i) {
        Terminal t(io);
        auto sendOp = Send(t, {Of("GET / HTTP/1.1\r\n")});
        co_await std::move(sendOp);
        auto readOp = t.Read(1min);
        co_await std::move(readOp);
      }
      auto sleepOp = Sleep(1s);
      co_await std::move(sleepOp);
    }
  }());
  // Three rounds of five a second apart: a record for the first of each round, the
  // second and third telling of the four held back before them and themselves.
  EXPECT_EQ(Count(record), 3u) << logs.Text();
  EXPECT_EQ(Count("; 5 such since the last record"), 2u) << logs.Text();
}

}  // namespace
}  // namespace ahu::testing
