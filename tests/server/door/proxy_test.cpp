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

uint64_t Refused(metrics::Refusal reason = metrics::Refusal::ProxyHeader) {
  return metrics::Gateway().terminalsRefused[metrics::Index(reason)]->Value();
}

class ProxyProtocolTest : public WithDoor<ServerTest> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartWithDoor(Door(), DoorTimings());
  }
  virtual server::ServerTimings DoorTimings() const { return Timings(); }
  virtual server::DoorSettings Door() const {
    server::DoorSettings door;
    door.proxyProtocol = true;
    return door;
  }
  // The addresses of the terminals connected now (the table keeps offline units too).
  std::vector<std::string> Peers() const {
    std::vector<metrics::TerminalRow> rows;
    for (std::size_t s = 0; s < metrics::TerminalTable::kShards; ++s) terminals.CopyShard(s, rows);
    std::vector<std::string> peers;
    for (const auto& r : rows) {
      if (r.Online()) peers.push_back(r.peer);
    }
    return peers;
  }
  // Connects (from `source`, one of 127.0.0.0/8) and writes each of `writes` in turn,
  // `gap` apart.
  asio::awaitable<void> Send(Terminal& t, std::vector<Bytes> writes, Clock::duration gap = 0s,
                             std::string source = "127.0.0.1") {
    auto connectOp = t.Connect(srv->ListenPort(), "127.0.0.1", 0, std::move(source));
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

// Behind a balancer the records of a terminal name the header's address: a connection
// that never registers within Server.RegisterWithin is named by it, not the balancer's.
class ProxyRegisterWithinTest : public ProxyProtocolTest {
 protected:
  server::ServerTimings DoorTimings() const override {
    server::ServerTimings timings = Timings();
    timings.client.registerWithin = 3s;
    return timings;
  }
};

TEST_F(ProxyRegisterWithinTest, AConnectionThatNeverRegistersIsNamedByItsHeader) {
  Terminal t(io);
  loop.Run([&]() -> asio::awaitable<void> {
    auto sendOp = Send(t, {kV2});
    co_await std::move(sendOp);
    tcp::Received got;
    while (!got.error) {
      auto readOp = t.Read(1min);
      got = co_await std::move(readOp);
    }
  }());
  EXPECT_TRUE(Logged("closed terminal 192.0.2.7:50000: no registration packet within 3 s"))
      << logs.Text();
  EXPECT_TRUE(gateway.Calls().empty());
}

// Server.ProxyFrom: only the balancers it lists may send a header; a connection from any
// other address is closed at once, before a byte of it is read, so that a client that
// reaches the port directly can neither claim an address nor hold a place for 5 s.
class ProxyFromTest : public ProxyProtocolTest {
 protected:
  server::DoorSettings Door() const override {
    server::DoorSettings door = ProxyProtocolTest::Door();
    door.proxyFrom = "127.0.0.2, 127.0.1.0/24";
    return door;
  }
};

TEST_F(ProxyFromTest, AHeaderIsBelievedOnlyFromABalancerItLists) {
  const Bytes header = Of("PROXY TCP4 192.0.2.7 198.51.100.1 50000 9000\r\n");
  const struct {
    const char* name;
    const char* source;
    std::vector<Bytes> writes;
    bool admitted;
  } cases[] = {
      {"a listed balancer", "127.0.0.2", {Cat(header, Of("AHU-1"))}, true},
      {"a balancer in a listed range", "127.0.1.9", {Cat(header, Of("AHU-1"))}, true},
      {"a direct client with a header claiming another address",
       "127.0.0.3",
       {Cat(header, Of("AHU-1"))},
       false},
      {"a direct client with a v2 header", "127.0.0.3", {Cat(kV2, Of("AHU-1"))}, false},
      {"a direct client that sends nothing", "127.0.2.1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t refusedBefore = Refused(metrics::Refusal::ProxyFrom);
    const uint64_t badHeadersBefore = Refused();
    const std::size_t logins = gateway.Of("login").size();
    Terminal t(io);
    loop.Run([&]() -> asio::awaitable<void> {
      auto apartOp = Sleep(1s);  // from the record before: each refusal has its own
      co_await std::move(apartOp);
      const auto start = Clock::now();
      auto sendOp = Send(t, c.writes, 0s, c.source);
      co_await std::move(sendOp);
      auto readOp = t.Read(30s);
      auto got = co_await std::move(readOp);
      if (c.admitted) {
        CO_ASSERT(got.bytes == kPollFrame);
        auto untilFiled = loop.Until([&] { return gateway.Of("login").size() == logins + 1; });
        CO_ASSERT(co_await std::move(untilFiled));
        co_return;
      }
      EXPECT_TRUE(got.bytes.empty());
      EXPECT_TRUE(got.error == asio::error::eof || got.error == asio::error::connection_reset)
          << got.error.message();
      EXPECT_LE(Clock::now() - start, 100ms);  // no wait for a header
    }());
    EXPECT_EQ(Refused(metrics::Refusal::ProxyFrom), refusedBefore + (c.admitted ? 0 : 1));
    EXPECT_EQ(Refused(), badHeadersBefore);
    if (c.admitted) {
      EXPECT_EQ(gateway.Of("login").back().id, "AHU-1");
      EXPECT_EQ(Peers(), std::vector<std::string>{"192.0.2.7:50000"});
    } else {
      EXPECT_EQ(gateway.Of("login").size(), logins);
      EXPECT_TRUE(Peers().empty());
      EXPECT_TRUE(Logged(fmt::format(
          "terminal connection from {}:{} closed: not from a balancer of Server.ProxyFrom",
          c.source, t.local.port())));
    }
    t.Close();
    loop.RunUntil([&] { return Peers().empty(); });
  }
}

// A list that is no list stops the start (the gateway then exits with status 2) rather
// than leaving the port open to every header.
TEST_F(ServerTest, AProxyFromThatIsNoListIsAnErrorOfTheDoor) {
  srv = server::NewServer({}, "127.0.0.1", 0, gateway, Timings());
  server::DoorSettings door;
  door.proxyProtocol = true;
  door.proxyFrom = "10.0.0.1, balancer.example.com";
  const Error err = srv->SetDoor(door);
  EXPECT_EQ(err.Text(), "Server.ProxyFrom: balancer.example.com is not an IP address or a range");
}

}  // namespace
}  // namespace ahu::testing
