#include "base/tcp/listener.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <set>
#include <utility>

#include "base/tcp/address.h"
#include "tests/base/tcp/pair.h"
#include "tests/support/run.h"

namespace ahu::tcp {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

class ListenerTest : public ::testing::Test {
 protected:
  // A handler that keeps each connection and then waits long, as a session would.
  Listener::Handler Holding() {
    // The lambda only forwards to a static coroutine. Parameters of a coroutine are kept in its
    // own frame, while the captures of a coroutine lambda live in the lambda object and would
    // dangle if that went first.
    return [this](Connection c) -> asio::awaitable<void> { return hold(this, std::move(c)); };
  }
  static asio::awaitable<void> hold(ListenerTest* self, Connection c) {
    self->remotes.push_back(c.RemoteAddress());
    // The address is read before this move. Held by the fixture, the connection outlives its
    // handler.
    self->kept.push_back(std::move(c));
    asio::steady_timer t(self->io, 5s);
    auto holdOver = t.async_wait(asio::use_awaitable);
    co_await std::move(holdOver);
  }
  std::error_code Listen(Listener& l) { return loop.Run(l.Listen()); }

  // Declared first and so destroyed last: the loop and the kept connections are built on it.
  asio::io_context io;
  ahu::testing::Loop loop{io};
  std::vector<std::string> remotes;
  std::vector<Connection> kept;
};

TEST_F(ListenerTest, EachConnectionGetsItsOwnHandlerAtOnce) {
  Listener listener(io.get_executor(), "127.0.0.1:0", Holding());
  ASSERT_FALSE(Listen(listener));
  std::optional<std::error_code> served;
  asio::co_spawn(io, listener.Serve(),
                 [&](std::exception_ptr, std::error_code ec) { served = ec; });

  tcp::socket a(io), b(io);
  // Port 0 let the system choose, so the real port has to be read back after Listen.
  a.connect(listener.LocalEndpoint());
  b.connect(listener.LocalEndpoint());
  // The first handler is still waiting when the second connection is handed over.
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == 2; }));
  EXPECT_EQ(remotes[0], "127.0.0.1:" + std::to_string(a.local_endpoint().port()));
  EXPECT_EQ(remotes[1], "127.0.0.1:" + std::to_string(b.local_endpoint().port()));

  listener.Close();
  // The completion handler writes to `served` by reference, so Serve must end before this test's
  // locals go.
  ASSERT_TRUE(loop.RunUntil([&] { return served.has_value(); }));
  EXPECT_EQ(*served, asio::error::operation_aborted);
}

TEST_F(ListenerTest, EveryConnectionWaitingInTheBacklogIsTaken) {
  Listener listener(io.get_executor(), "127.0.0.1:0", Holding());
  ASSERT_FALSE(Listen(listener));
  // More than one batch waits before the accept loop runs at all.
  std::vector<tcp::socket> clients;
  // Nothing accepts until Serve is spawned below, so these connects complete from the backlog
  // alone.
  for (int i = 0; i < 600; ++i) {
    clients.emplace_back(io);
    clients.back().connect(listener.LocalEndpoint());
  }
  asio::co_spawn(io, listener.Serve(), [](std::exception_ptr, std::error_code) {});
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == clients.size(); }, 5s));
  // The sets ignore order. Since the count matched too, equal sets mean that no client was lost or
  // handed over twice.
  std::set<std::string> expected, seen(remotes.begin(), remotes.end());
  for (auto& c : clients) expected.insert("127.0.0.1:" + std::to_string(c.local_endpoint().port()));
  EXPECT_EQ(seen, expected);
  listener.Close();
  // The condition never holds, so this just turns the loop for 20 ms, letting Serve wind up while
  // the listener still exists.
  loop.RunUntil([] { return false; }, 20ms);
}

// At the cap a new connection is accepted and closed at once; each one that closes makes
// room for the next.
TEST_F(ListenerTest, AtTheCapANewConnectionIsClosedAtOnceUntilOneCloses) {
  Listener listener(io.get_executor(), "127.0.0.1:0", Holding(), {}, {.maxConnections = 3});
  int refused = 0;
  listener.OnRefused([&] { ++refused; });
  ASSERT_FALSE(Listen(listener));
  asio::co_spawn(io, listener.Serve(), [](std::exception_ptr, std::error_code) {});

  std::vector<tcp::socket> clients;
  auto connect = [&] {
    clients.emplace_back(io);
    clients.back().connect(listener.LocalEndpoint());
  };
  for (int i = 0; i < 5; ++i) connect();
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == 3 && refused == 2; }));
  EXPECT_EQ(listener.OpenConnections(), 3u);
  // The two beyond the cap see their connection end without a byte.
  int ended = 0;
  for (auto& c : clients) {
    c.non_blocking(true);
    char byte = 0;
    asio::error_code ec;
    c.read_some(asio::buffer(&byte, 1), ec);
    if (ec && ec != asio::error::would_block) ++ended;
  }
  EXPECT_EQ(ended, 2);

  kept.front().Close();  // one connection closes: room for one more
  EXPECT_EQ(listener.OpenConnections(), 2u);
  connect();
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == 4; }));
  EXPECT_EQ(remotes.back(), "127.0.0.1:" + std::to_string(clients.back().local_endpoint().port()));
  EXPECT_EQ(refused, 2);
  connect();  // full again
  ASSERT_TRUE(loop.RunUntil([&] { return refused == 3; }));
  EXPECT_EQ(listener.OpenConnections(), 3u);
  listener.Close();
  loop.RunUntil([] { return false; }, 20ms);
}

// An accept that finds nothing waiting asks for no placement: each connection takes the
// next place only once it is there, however slowly they come.
TEST_F(ListenerTest, APlaceIsTakenOnlyForAConnectionAccepted) {
  Listener listener(io.get_executor(), "127.0.0.1:0", Holding());
  int placed = 0;
  listener.SetPlacement([&]() -> Placement {
    ++placed;
    return {io.get_executor(), {}};
  });
  ASSERT_FALSE(Listen(listener));
  asio::co_spawn(io, listener.Serve(), [](std::exception_ptr, std::error_code) {});
  std::vector<tcp::socket> clients;
  for (int i = 1; i <= 4; ++i) {
    clients.emplace_back(io);
    clients.back().connect(listener.LocalEndpoint());
    ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == static_cast<std::size_t>(i); }));
    loop.RunUntil([] { return false; }, 5ms);  // the loop goes back to waiting meanwhile
    EXPECT_EQ(placed, i);
  }
  listener.Close();
  loop.RunUntil([] { return false; }, 20ms);
}

TEST_F(ListenerTest, CloseBeforeServeMakesServeFailAtOnce) {
  Listener listener(io.get_executor(), "127.0.0.1:0", Holding());
  ASSERT_FALSE(Listen(listener));
  listener.Close();
  EXPECT_TRUE(loop.Run(listener.Serve()));
}

TEST_F(ListenerTest, BracketedIPv6LiteralListens) {
  if (!ahu::testing::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Listener listener(io.get_executor(), "[::1]:0", Holding());
  ASSERT_FALSE(Listen(listener));
  EXPECT_EQ(listener.LocalEndpoint().address(), asio::ip::make_address("::1"));
}

TEST_F(ListenerTest, IPv6LiteralWithoutBracketsFails) {
  Listener listener(io.get_executor(), "::1:0", Holding());
  EXPECT_EQ(Listen(listener), AddressError::tooManyColons);
  // After a failed Listen the endpoint is the default one, not an exception.
  EXPECT_EQ(listener.LocalEndpoint(), tcp::endpoint{});
}

TEST_F(ListenerTest, EmptyHostListensOnEveryInterface) {
  Listener listener(io.get_executor(), ":0", Holding());
  ASSERT_FALSE(Listen(listener));
  asio::co_spawn(io, listener.Serve(), [](std::exception_ptr, std::error_code) {});
  const auto port = listener.LocalEndpoint().port();
  tcp::socket v4(io);
  v4.connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == 1; }));
  // An IPv6 socket that also takes IPv4 reports the peer in its mapped form, an IPv4 socket in the
  // plain one. Either may serve the empty host; rfind from position 0 is a prefix test.
  EXPECT_EQ(
      remotes[0].rfind("127.0.0.1:", 0) == 0 || remotes[0].rfind("[::ffff:127.0.0.1]:", 0) == 0,
      true)
      << remotes[0];
  listener.Close();
  loop.RunUntil([] { return false; }, 20ms);
}

// With SO_REUSEPORT on both, two listeners share one port and the kernel gives each some
// of the connections; a listener without it cannot join them.
TEST_F(ListenerTest, ListenersThatReuseThePortShareItsConnections) {
  Listener first(io.get_executor(), "127.0.0.1:0", Holding(), {}, {.reusePort = true});
  ASSERT_FALSE(Listen(first));
  const auto shared = "127.0.0.1:" + std::to_string(first.LocalEndpoint().port());
  Listener second(io.get_executor(), shared, Holding(), {}, {.reusePort = true});
  ASSERT_FALSE(Listen(second));
  Listener without(io.get_executor(), shared, Holding());
  EXPECT_EQ(Listen(without), asio::error::address_in_use);

  int toFirst = 0, toSecond = 0;
  first.SetPlacement([&]() -> Placement {
    ++toFirst;
    return {io.get_executor(), {}};
  });
  second.SetPlacement([&]() -> Placement {
    ++toSecond;
    return {io.get_executor(), {}};
  });
  asio::co_spawn(io, first.Serve(), [](std::exception_ptr, std::error_code) {});
  asio::co_spawn(io, second.Serve(), [](std::exception_ptr, std::error_code) {});
  // The kernel picks by a hash of each connection's addresses: with 64 of them, the
  // chance that one listener gets none is 2 in 2^64.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back(io);
    clients.back().connect(first.LocalEndpoint());
  }
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == clients.size(); }));
  EXPECT_EQ(toFirst + toSecond, 64);
  EXPECT_GT(toFirst, 0);
  EXPECT_GT(toSecond, 0);

  // A listener that closes takes no more; the other takes every new one.
  const int firstBefore = toFirst;
  first.Close();
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back(io);
    clients.back().connect(second.LocalEndpoint());
  }
  ASSERT_TRUE(loop.RunUntil([&] { return remotes.size() == clients.size(); }));
  EXPECT_EQ(toFirst, firstBefore);
  EXPECT_EQ(toSecond, 72 - firstBefore);
  second.Close();
  loop.RunUntil([] { return false; }, 20ms);
}

TEST_F(ListenerTest, PortInUseFailsToListen) {
  Listener first(io.get_executor(), "127.0.0.1:0", Holding());
  ASSERT_FALSE(Listen(first));
  const auto taken = "127.0.0.1:" + std::to_string(first.LocalEndpoint().port());
  Listener second(io.get_executor(), taken, Holding());
  EXPECT_EQ(Listen(second), asio::error::address_in_use);
}

}  // namespace
}  // namespace ahu::tcp
