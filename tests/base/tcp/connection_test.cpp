/*
 * Puts a Connection on one end of a loopback TCP pair and plays the peer by hand on the other,
 * checking what the connection reports, receives and sends. Peer writes either go out before the
 * receive starts, so the bytes already wait in the kernel, or come from a coroutine spawned on the
 * same io_context that the receive runs on. The payloads are counting patterns, so a lost,
 * repeated or reordered byte shows up as a plain inequality. Timing checks bound elapsed time with
 * wide margins instead of expecting exact durations.
 */
#include "base/tcp/connection.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>

#include "tests/base/tcp/pair.h"
#include "tests/support/run.h"

namespace ahu::tcp {
namespace {

using namespace std::chrono_literals;
using ahu::testing::Loop;
using ahu::testing::MakePair;
using Clock = std::chrono::steady_clock;

// Values count up from `first` and wrap at 256. Giving a later piece the offset where the former
// one stopped makes the pieces join into one pattern: Bytes(128) followed by Bytes(72, 128) equals
// Bytes(200).
std::vector<uint8_t> Bytes(std::size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Writes `bytes` to the peer after `delay`, on the io thread.
void WriteLater(asio::io_context& io, asio::ip::tcp::socket& peer, std::vector<uint8_t> bytes,
                std::chrono::milliseconds delay) {
  // The lambda captures nothing and takes everything as parameters: those live in the coroutine
  // frame, while captures would die with the temporary lambda before the timer fires. The socket
  // is still only a reference, so the peer must outlive the write.
  asio::co_spawn(
      io,
      [](asio::ip::tcp::socket& s, std::vector<uint8_t> b,
         std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer t(s.get_executor(), d);
        auto delayOver = t.async_wait(asio::use_awaitable);
        co_await std::move(delayOver);
        auto bytesWritten = asio::async_write(s, asio::buffer(b), asio::use_awaitable);
        co_await std::move(bytesWritten);
      }(peer, std::move(bytes), delay),
      asio::detached);
}

// `io` is declared before `loop`, which is built on it, and both outlive the sockets that a test
// body holds as locals.
class ConnectionTest : public ::testing::Test {
 protected:
  // The wait becomes an absolute deadline at the call, so time spent before the first read counts
  // against it.
  Received Receive(Connection& c, std::chrono::milliseconds wait, ReceiveLimits limits = {}) {
    return loop.Run(c.Receive(Clock::now() + wait, limits));
  }
  asio::io_context io;
  Loop loop{io};
};

TEST_F(ConnectionTest, RemoteAddressIsHostColonPort) {
  auto p = MakePair(io);
  EXPECT_EQ(p.conn.RemoteAddress(), "127.0.0.1:" + std::to_string(p.peer.local_endpoint().port()));
  p.conn.Close();
  EXPECT_EQ(p.conn.RemoteAddress(), "");
}

TEST_F(ConnectionTest, RemoteAddressBracketsIPv6) {
  if (!ahu::testing::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto p = MakePair(io, "::1");
  EXPECT_EQ(p.conn.RemoteAddress(), "[::1]:" + std::to_string(p.peer.local_endpoint().port()));
}

TEST_F(ConnectionTest, RemoteAddressOfAnIPv4PeerOnADualStackListenerIsIPv4) {
  if (!ahu::testing::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  using asio::ip::tcp;
  // Port 0 lets the kernel pick a free port, read back through local_endpoint() below.
  tcp::acceptor acceptor(io, tcp::endpoint(tcp::v6(), 0));  // "::", dual stack
  tcp::socket peer(io);
  // The blocking connect returns before accept is called, because the kernel completes the
  // handshake into the listen backlog. One thread can therefore do both in turn.
  peer.connect({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  Connection conn(std::move(accepted));
  EXPECT_EQ(conn.RemoteAddress(), "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
}

// The hooks of a connection run once, newest first, whether it is closed or goes open.
TEST_F(ConnectionTest, CloseHooksRunOnceWhenTheSocketCloses) {
  const struct {
    const char* name;
    bool closeFirst;  // Close, then the connection goes; else it goes with its socket open
  } cases[] = {{"closed", true}, {"destroyed open", false}};
  for (const auto& c : cases) {
    // Declared outside the inner scope because the hooks write to it while the connection is being
    // destroyed at the end of that scope.
    std::vector<int> ran;
    {
      auto p = MakePair(io);
      p.conn.OnClose([&] { ran.push_back(1); });
      p.conn.OnClose([&] { ran.push_back(2); });
      EXPECT_TRUE(ran.empty()) << c.name;
      if (c.closeFirst) {
        p.conn.Close();
        EXPECT_EQ(ran, (std::vector<int>{2, 1})) << c.name;
        // The second close, and the destruction after it, must add nothing to `ran`.
        p.conn.Close();
      }
    }
    EXPECT_EQ(ran, (std::vector<int>{2, 1})) << c.name;
  }
  // A hook given to a closed connection runs at once.
  auto p = MakePair(io);
  p.conn.Close();
  int late = 0;
  p.conn.OnClose([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST_F(ConnectionTest, NothingByTheDeadlineIsATimeoutWithoutBytes) {
  auto p = MakePair(io);
  const auto start = Clock::now();
  auto r = Receive(p.conn, 60ms);
  EXPECT_EQ(r.error, asio::error::timed_out);
  EXPECT_TRUE(r.bytes.empty());
  // Guards against a timeout reported early; a loaded machine may well take longer.
  EXPECT_GE(Clock::now() - start, 60ms);
}

TEST_F(ConnectionTest, ShortReadReturnsWithoutWaitingForMore) {
  auto p = MakePair(io);
  asio::write(p.peer, asio::buffer(Bytes(3)));
  WriteLater(io, p.peer, Bytes(5, 100), 50ms);
  // A long burst gap would swallow the later bytes if a short read waited for more.
  auto r = Receive(p.conn, 1s, {.burstGap = 500ms});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.bytes, Bytes(3));
  auto next = Receive(p.conn, 1s);
  EXPECT_EQ(next.bytes, Bytes(5, 100));
}

TEST_F(ConnectionTest, FullFirstReadCollectsTheBurst) {
  auto p = MakePair(io);
  // 128 bytes fill the first read, which is what makes the receive go on collecting. The two later
  // pieces each come about 30ms after the one before, inside the 100ms gap, and complete the run 0
  // to 249.
  asio::write(p.peer, asio::buffer(Bytes(128)));
  WriteLater(io, p.peer, Bytes(72, 128), 30ms);
  WriteLater(io, p.peer, Bytes(50, 200), 60ms);
  auto r = Receive(p.conn, 1s, {.burstGap = 100ms});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.bytes, Bytes(250));
}

TEST_F(ConnectionTest, BurstEndsWhenNothingComesWithinTheGap) {
  auto p = MakePair(io);
  asio::write(p.peer, asio::buffer(Bytes(128)));
  // Arrives ten gaps after the first piece, so it must be left for the next receive and not be
  // lost.
  WriteLater(io, p.peer, Bytes(10, 128), 200ms);
  auto r = Receive(p.conn, 1s, {.burstGap = 20ms});
  EXPECT_EQ(r.bytes, Bytes(128));
  auto next = Receive(p.conn, 1s);
  EXPECT_EQ(next.bytes, Bytes(10, 128));
}

TEST_F(ConnectionTest, OneReceiveIsBoundedAndLeavesTheRest) {
  auto p = MakePair(io);
  const auto sent = Bytes(10'000);
  asio::write(p.peer, asio::buffer(sent));
  std::vector<uint8_t> all;
  std::vector<std::size_t> sizes;
  while (all.size() < sent.size()) {
    auto r = Receive(p.conn, 1s);
    ASSERT_FALSE(r.error) << r.error.message();
    sizes.push_back(r.bytes.size());
    all.insert(all.end(), r.bytes.begin(), r.bytes.end());
  }
  // A receive stops at 4096 bytes: 10000 - 2 * 4096 = 1808 remain for the third. The pattern
  // repeats every 256 bytes, which divides 4096, so the sizes are checked as well as the contents.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(all, sent);
}

TEST_F(ConnectionTest, EndlessStreamStillEndsEachReceive) {
  auto p = MakePair(io);
  bool stop = false;
  asio::co_spawn(
      io,
      [](asio::ip::tcp::socket& s, bool& stop) -> asio::awaitable<void> {
        // Lives in the coroutine frame, so the buffer stays valid while a write is suspended.
        const auto chunk = Bytes(200);
        asio::steady_timer t(s.get_executor());
        while (!stop) {
          auto chunkWritten = asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
          co_await std::move(chunkWritten);
          t.expires_after(1ms);
          auto pauseOver = t.async_wait(asio::use_awaitable);
          co_await std::move(pauseOver);
        }
      }(p.peer, stop),
      asio::detached);
  // The writer never pauses as long as the gap, so only the bound ends the receive.
  auto r = Receive(p.conn, 1s, {.burstGap = 200ms});
  stop = true;
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.bytes.size(), 4096u);
  // The writer holds references to `stop` and the peer socket, both locals here. This gives it
  // time to wake, see the flag and finish before they go.
  loop.RunFor(20ms);
}

TEST_F(ConnectionTest, EndOfStreamComesWithTheBytesBeforeIt) {
  auto p = MakePair(io);
  // Two bytes more than a full first read, so the receive reads on and meets the end of stream
  // while already holding data. It must return both together.
  asio::write(p.peer, asio::buffer(Bytes(130)));
  p.peer.close();
  auto r = Receive(p.conn, 1s);
  EXPECT_EQ(r.error, asio::error::eof);
  EXPECT_EQ(r.bytes, Bytes(130));
  auto again = Receive(p.conn, 1s);
  EXPECT_EQ(again.error, asio::error::eof);
  EXPECT_TRUE(again.bytes.empty());
}

TEST_F(ConnectionTest, ResetByPeerIsConnectionReset) {
  auto p = MakePair(io);
  // Lingering with a zero timeout makes close send a reset instead of an orderly end of stream.
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();
  auto r = Receive(p.conn, 1s);
  EXPECT_EQ(r.error, asio::error::connection_reset);
  // The reset is reported once; a later receive still ends at once, not at its deadline.
  const auto start = Clock::now();
  auto again = Receive(p.conn, 1s);
  EXPECT_TRUE(again.error);
  EXPECT_NE(again.error, asio::error::timed_out);
  EXPECT_LT(Clock::now() - start, 500ms);
}

// What waits is counted without being read: the receive after it still gets it all.
TEST_F(ConnectionTest, BytesWaitingCountsWithoutReading) {
  auto p = MakePair(io);
  EXPECT_EQ(p.conn.BytesWaiting(), 0u);
  asio::write(p.peer, asio::buffer(Bytes(5)));
  // Polls, since a finished write on the peer does not promise that the bytes have already reached
  // this side.
  ASSERT_TRUE(loop.RunUntil([&] { return p.conn.BytesWaiting() == 5; }, 1s));
  EXPECT_EQ(p.conn.BytesWaiting(), 5u);  // counting took nothing
  EXPECT_EQ(Receive(p.conn, 1s).bytes, Bytes(5));
  EXPECT_EQ(p.conn.BytesWaiting(), 0u);
  p.peer.close();  // an end of stream is no byte
  loop.RunFor(20ms);
  EXPECT_EQ(p.conn.BytesWaiting(), 0u);
  p.conn.Close();
  EXPECT_EQ(p.conn.BytesWaiting(), 0u);  // a closed socket cannot tell
}

TEST_F(ConnectionTest, SendWritesTheWholeFrame) {
  auto p = MakePair(io);
  const auto frame = Bytes(20'000);
  // Run returns before the peer reads anything, so the frame has to fit in the socket buffers.
  // Passing it by reference works because `frame` outlives the blocking Run.
  auto ec = loop.Run(
      [](Connection& c, const std::vector<uint8_t>& f) -> asio::awaitable<std::error_code> {
        auto frameSent = c.Send(f);
        co_return co_await std::move(frameSent);
      }(p.conn, frame));
  EXPECT_FALSE(ec);
  std::vector<uint8_t> got(frame.size());
  asio::read(p.peer, asio::buffer(got));
  EXPECT_EQ(got, frame);
}

// A peer that reads nothing: once the socket's buffers are full the write waits for
// room, until its deadline. The connection's deadline serves the reads after it as
// before.
TEST_F(ConnectionTest, SendToAPeerThatReadsNothingEndsAtTheDeadline) {
  auto p = MakePair(io);
  // 8 << 20 is 8 MiB.
  const std::vector<uint8_t> flood(8 << 20, 0x55);  // more than both sides' buffers hold
  const auto start = Clock::now();
  auto ec = loop.Run([](Connection& c, const std::vector<uint8_t>& f,
                        Clock::time_point deadline) -> asio::awaitable<std::error_code> {
    auto floodSent = c.Send(f, deadline);
    co_return co_await std::move(floodSent);
  }(p.conn, flood, start + 200ms));
  EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
  EXPECT_GE(Clock::now() - start, 200ms);

  // The send's expired deadline must not cut this receive short or linger into it: first a quiet
  // wait times out by itself, then bytes arrive as usual.
  auto r = Receive(p.conn, 50ms);
  EXPECT_EQ(r.error, asio::error::timed_out);
  asio::write(p.peer, asio::buffer(Bytes(3)));
  r = Receive(p.conn, 1s);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.bytes, Bytes(3));
}

TEST_F(ConnectionTest, SendReportsFailure) {
  auto p = MakePair(io);
  p.conn.Close();
  p.conn.Close();  // a second close is harmless
  EXPECT_FALSE(p.conn.IsOpen());
  const auto frame = Bytes(8);
  auto ec = loop.Run(
      [](Connection& c, const std::vector<uint8_t>& f) -> asio::awaitable<std::error_code> {
        auto frameSent = c.Send(f);
        co_return co_await std::move(frameSent);
      }(p.conn, frame));
  // Only that there is an error matters here, not which one.
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace ahu::tcp
