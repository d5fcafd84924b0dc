// The callback form of a receive, and what the receive rule keeps when the bytes pass
// through the thread's scratch buffer: sessions on one thread whose bursts overlap each
// keep their own bytes, an end of stream that came behind a chunk is not lost, the
// owner's deadline ends a wait but not a burst, an abandoned receive calls nobody.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/tcp/connection.h"
#include "tests/base/tcp/pair.h"
#include "tests/support/alloc/alloc.h"

namespace ahu::tcp {
namespace {

using namespace std::chrono_literals;
using ahu::testing::MakePair;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(std::size_t n, uint8_t first) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// Keeps what one receive ended with.
struct Result final : Connection::ReceiveListener {
  void OnReceived(std::span<const uint8_t> bytes, std::error_code error) override {
    got.emplace(Bytes(bytes.begin(), bytes.end()));
    ec = error;
    ++calls;
  }
  std::optional<Bytes> got;
  std::error_code ec;
  int calls = 0;
};

class ReceiveTest : public ::testing::Test {
 protected:
  template <class P>
  bool RunUntil(P done, std::chrono::milliseconds limit = 2s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(5ms);
    }
    return done();
  }
  asio::io_context io;
};

// Two connections whose bursts are under way at once: while the first waits out its gap,
// the second's bytes pass through the same scratch buffer, and neither takes the other's.
TEST_F(ReceiveTest, OverlappingBurstsOnOneThreadKeepTheirOwnBytes) {
  auto a = MakePair(io), b = MakePair(io);
  const Bytes first = Pattern(200, 1), second = Pattern(300, 101), short_ = Pattern(50, 201);
  asio::write(a.peer, asio::buffer(first));
  asio::write(b.peer, asio::buffer(second));
  Result ra, rb, rc;
  const ReceiveLimits gap{.burstGap = 60ms};
  a.conn.StartReceive(ra, gap);  // a burst: held while more may come
  b.conn.StartReceive(rb, gap);  // another, read through the same scratch buffer
  ASSERT_FALSE(ra.got.has_value());
  ASSERT_FALSE(rb.got.has_value());
  auto c = MakePair(io);
  asio::write(c.peer, asio::buffer(short_));
  c.conn.StartReceive(rc);  // shorter than a first read: ends at once, from the scratch
  ASSERT_TRUE(rc.got.has_value());
  EXPECT_EQ(*rc.got, short_);
  ASSERT_TRUE(RunUntil([&] { return ra.got && rb.got; }));
  EXPECT_EQ(*ra.got, first);
  EXPECT_EQ(*rb.got, second);
  EXPECT_FALSE(ra.ec);
  EXPECT_FALSE(rb.ec);
}

// A peer that sends a few bytes and closes at once: the bytes and the end of the stream
// may reach the socket together, with one readiness event for both. The first receive
// returns the bytes; the next must see the end at once, not wait for its deadline.
TEST_F(ReceiveTest, EndOfStreamBehindAShortChunkIsReportedByTheNextReceive) {
  auto p = MakePair(io);
  const Bytes chunk = Pattern(5, 3);
  asio::write(p.peer, asio::buffer(chunk));
  p.peer.close();
  Result first, second;
  p.conn.StartReceive(first);
  ASSERT_TRUE(RunUntil([&] { return first.got.has_value(); }));
  EXPECT_EQ(*first.got, chunk);
  EXPECT_FALSE(first.ec);
  p.conn.StartReceive(second);
  ASSERT_TRUE(RunUntil([&] { return second.got.has_value(); }, 500ms));
  EXPECT_EQ(second.ec, asio::error::eof);
  EXPECT_TRUE(second.got->empty());
}

TEST_F(ReceiveTest, TheOwnersDeadlineEndsAWaitButNotABurst) {
  auto p = MakePair(io);
  Result waiting;
  p.conn.StartReceive(waiting);
  io.run_for(10ms);
  ASSERT_FALSE(waiting.got.has_value());
  p.conn.ExpireReceive();
  ASSERT_TRUE(waiting.got.has_value());
  EXPECT_EQ(waiting.ec, asio::error::timed_out);
  EXPECT_TRUE(waiting.got->empty());

  const Bytes burst = Pattern(150, 9);
  asio::write(p.peer, asio::buffer(burst));
  Result taking;
  p.conn.StartReceive(taking, {.burstGap = 100ms});
  io.run_for(20ms);  // the bytes are read: a burst, within its gap
  ASSERT_FALSE(taking.got.has_value());
  p.conn.ExpireReceive();
  EXPECT_FALSE(taking.got.has_value());
  ASSERT_TRUE(RunUntil([&] { return taking.got.has_value(); }));
  EXPECT_EQ(*taking.got, burst);
  EXPECT_FALSE(taking.ec);
  EXPECT_EQ(taking.calls, 1);
}

TEST_F(ReceiveTest, AnAbandonedReceiveCallsNoListenerAndTheNextOneGetsTheBytes) {
  auto p = MakePair(io);
  Result gone, next;
  p.conn.StartReceive(gone);
  p.conn.AbandonReceive();
  const Bytes bytes = Pattern(20, 5);
  asio::write(p.peer, asio::buffer(bytes));
  io.run_for(20ms);
  EXPECT_EQ(gone.calls, 0);
  p.conn.StartReceive(next);
  ASSERT_TRUE(RunUntil([&] { return next.got.has_value(); }));
  EXPECT_EQ(*next.got, bytes);
}

// Between two receives the connection waits for the socket's next edge (or, where the
// kernel does not count what a read leaves, re-arms it). Whatever the peer does in
// between, and whether or not the loop turned meanwhile, the next receive gets it at
// once: the bytes, the end of the stream behind them, or the reset.
TEST_F(ReceiveTest, WhatThePeerDoesBetweenReceivesReachesTheNextOne) {
  enum class Peer { Bytes, Close, BytesThenClose, Reset };
  struct Case {
    Peer peer;
    bool loopTurns;  // the io_context runs before the next receive starts
    std::size_t bytes;
    std::error_code ec;
  };
  const Case cases[] = {
      {Peer::Bytes, true, 40, {}},
      {Peer::Bytes, false, 40, {}},
      {Peer::Close, true, 0, asio::error::eof},
      {Peer::Close, false, 0, asio::error::eof},
      {Peer::BytesThenClose, true, 40, {}},  // the end comes with the receive after
      {Peer::BytesThenClose, false, 40, {}},
      {Peer::Reset, true, 0, asio::error::connection_reset},
      {Peer::Reset, false, 0, asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "peer " << static_cast<int>(c.peer) << ", loop turns " << c.loopTurns);
    auto p = MakePair(io);
    const Bytes first = Pattern(20, 1), then = Pattern(40, 50);
    asio::write(p.peer, asio::buffer(first));
    Result one, two;
    p.conn.StartReceive(one);
    ASSERT_TRUE(RunUntil([&] { return one.got.has_value(); }));
    ASSERT_EQ(*one.got, first);
    io.restart();
    io.run_for(5ms);  // the wait between receives is pending now
    switch (c.peer) {
      case Peer::Bytes:
        asio::write(p.peer, asio::buffer(then));
        break;
      case Peer::Close:
        p.peer.close();
        break;
      case Peer::BytesThenClose:
        asio::write(p.peer, asio::buffer(then));
        p.peer.close();
        break;
      case Peer::Reset:
        p.peer.set_option(asio::socket_base::linger(true, 0));
        p.peer.close();
        break;
    }
    std::this_thread::sleep_for(5ms);  // the kernel has it all
    if (c.loopTurns) {
      // A loop with other work waits in the reactor meanwhile, and so takes in the
      // socket's event before the next receive starts.
      asio::steady_timer other(io, 10ms);
      other.async_wait([](const asio::error_code&) {});
      io.restart();
      io.run_for(20ms);
    }
    const auto started = std::chrono::steady_clock::now();
    p.conn.StartReceive(two);
    ASSERT_TRUE(RunUntil([&] { return two.got.has_value(); }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);  // at once, not at a deadline
    EXPECT_EQ(two.got->size(), c.bytes);
    EXPECT_EQ(two.ec, c.ec);
    if (c.peer == Peer::BytesThenClose) {
      Result three;
      p.conn.StartReceive(three);
      ASSERT_TRUE(RunUntil([&] { return three.got.has_value(); }, 1s));
      EXPECT_EQ(three.ec, asio::error::eof);
    }
  }
}

// What a busy loop does: many sessions in a burst at once, each with its readiness wait
// pending, its gap set in the loop's queue and a buffer lent for the burst. Once a round
// as large has run, the next ones allocate nothing: more at once than Asio's own cache
// of handler memory or a few dozen kept buffers would hold.
TEST_F(ReceiveTest, ManyBurstsAtOnceAllocateNothingOnceARoundAsLargeHasRun) {
  constexpr std::size_t kSessions = 150;
  struct Count final : Connection::ReceiveListener {
    void OnReceived(std::span<const uint8_t> bytes, std::error_code error) override {
      size = bytes.size();
      ec = error;
      done = true;
    }
    std::size_t size = 0;
    std::error_code ec;
    bool done = false;
  };
  std::vector<ahu::testing::Pair> pairs;
  for (std::size_t i = 0; i < kSessions; ++i) pairs.push_back(MakePair(io));
  std::vector<Count> counts(kSessions);
  const Bytes burst = Pattern(150, 1);  // a full first read: a burst each
  auto round = [&] {
    for (auto& p : pairs) asio::write(p.peer, asio::buffer(burst));
    for (std::size_t i = 0; i < kSessions; ++i) {
      counts[i] = Count{};
      pairs[i].conn.StartReceive(counts[i], {.burstGap = 30ms});
    }
    return RunUntil([&] {
      for (const auto& c : counts)
        if (!c.done) return false;
      return true;
    });
  };
  ASSERT_TRUE(round());
  ASSERT_TRUE(round());  // the waits now pending between rounds, as in a loop's life
  std::size_t bytes = 0;
  {
    ahu::testing::AllocationMeter meter;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(round());
    bytes = meter.Bytes();
  }
  EXPECT_EQ(bytes, 0u);
  for (const auto& c : counts) {
    EXPECT_EQ(c.size, burst.size());
    EXPECT_FALSE(c.ec);
  }
}

}  // namespace
}  // namespace ahu::tcp
