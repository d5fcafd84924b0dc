// The forwarder's decisions from scripted events, on a clock in microseconds: order,
// window, rate, memory bound, reads of the backlog, reconnection, a failed store.
#include "base/store/forwarder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/store/rate_limit.h"

namespace ahu::store {
namespace {

using Micros = std::chrono::microseconds;
using Ids = std::vector<uint64_t>;
using Read = Forwarder::ReadRequest;

// Every message of these scripts has 100 bytes (topic "s" and 99 bytes of payload).
Message M(uint64_t id) {
  return Message{id, "s", std::to_string(id) + std::string(99 - std::to_string(id).size(), '.'), 1};
}

std::vector<Message> Ms(const Ids& ids) {
  std::vector<Message> out;
  for (uint64_t id : ids) out.push_back(M(id));
  return out;
}

enum class Do { Add, AddUnstored, Connect, Disconnect, Ack, ReadDone, StoreFailed, Tick };

// One event at `at` µs, then Next(at), whose outcome must be `sent`, `read`, `wakeAt`.
struct Event {
  int64_t at;
  Do what;
  Ids ids = {};              // Add, AddUnstored, Ack, ReadDone (the messages read), StoreFailed
  uint64_t scannedUpTo = 0;  // ReadDone
  Ids sent = {};
  std::optional<Read> read = std::nullopt;
  std::optional<int64_t> wakeAt = std::nullopt;
  bool acked = true;  // Ack: what Acknowledged returns for each id
};

struct Script {
  std::string name;
  ForwarderOptions options;
  uint64_t storedUpTo;
  std::vector<Event> events;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

ForwarderOptions Opts(std::size_t inflight, uint32_t rate, std::size_t memory = 1 << 20,
                      std::size_t readBatch = 256, std::size_t withoutStore = 1 << 20) {
  return ForwarderOptions{inflight, rate, memory, readBatch, withoutStore};
}

const std::vector<Script> kScripts = {
    {"LiveMessagesGoOutAtOnceWhileTheSessionIsUp",
     Opts(1000, 2000),
     0,
     {{0, Do::Connect},
      {10, Do::Add, {1}, 0, {1}},
      {20, Do::Add, {2}, 0, {2}},
      {30, Do::Ack, {1, 2}},
      {40, Do::Add, {3}, 0, {3}}}},
    {"NothingGoesOutWhileDownThenAllInOrder",
     Opts(1000, 2000),
     0,
     {{0, Do::Add, {1}}, {5, Do::Add, {2, 3}}, {10, Do::Connect, {}, 0, {1, 2, 3}}}},
    {"AtMostMaxInflightUnacknowledged",
     Opts(2, 2000),
     0,
     {{0, Do::Connect},
      {1, Do::Add, {1, 2, 3, 4}, 0, {1, 2}},  // window full: no wake-up, the ack is awaited
      {2, Do::Ack, {2}, 0, {3}},
      {3, Do::Ack, {9}, 0, {}, std::nullopt, std::nullopt, false},  // unknown: nothing moves
      {4, Do::Ack, {1, 3}, 0, {4}}}},
    {"RateLimitsSendsAndSaysWhenToComeBack",
     // 100 a second: bursts of 10 at most, one message per 10 ms after that.
     Opts(1000, 100),
     0,
     {{0, Do::Connect},
      {0,
       Do::Add,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       std::nullopt,
       10'000},
      {9'999, Do::Tick, {}, 0, {}, std::nullopt, 10'000},
      {10'000, Do::Tick, {}, 0, {11}, std::nullopt, 20'000},
      // 2.5 messages' worth after 25 ms: two go, the third is due 5 ms later.
      {35'000, Do::Tick, {}, 0, {12, 13}, std::nullopt, 40'000},
      {1'000'000, Do::Tick, {}, 0, {14, 15}}}},
    {"ResendsWhatWasInFlightFirstAfterAReconnection",
     Opts(1000, 2000),
     0,
     {{0, Do::Connect},
      {1, Do::Add, {1, 2, 3}, 0, {1, 2, 3}},
      {2, Do::Ack, {2}},
      {3, Do::Disconnect},
      {4, Do::Add, {4}},
      {5, Do::Connect, {}, 0, {1, 3, 4}},
      {6, Do::Ack, {1, 3, 4}}}},
    {"ALateAcknowledgementOfAMessageSentAgainCounts",
     Opts(1000, 2000),
     0,
     {{0, Do::Connect},
      {1, Do::Add, {1, 2}, 0, {1, 2}},
      {2, Do::Disconnect},
      {3, Do::Ack, {1}},  // from the lost connection, read before the loss was seen
      {4, Do::Connect, {}, 0, {2}}}},
    {"ResendsCountAgainstTheRate",
     Opts(1000, 100),
     0,
     {{0, Do::Connect},
      {0, Do::Add, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {1, Do::Disconnect},
      {2, Do::Connect, {}, 0, {}, std::nullopt, 10'000},
      {10'000, Do::Tick, {}, 0, {1}, std::nullopt, 20'000}}},
    {"TheBacklogAtStartGoesFirstThenLiveMessages",
     Opts(1000, 2000, 1 << 20, 3),
     5,                   // ids 1 to 5 were in the store when it was opened
     {{0, Do::Add, {6}},  // not connected: nothing read yet
      {1, Do::Connect, {}, 0, {}, Read{0, 3}},
      {2, Do::Add, {7}},  // behind the backlog: waits in the store
      {3, Do::ReadDone, {1, 2, 3}, 3, {1, 2, 3}, Read{3, 3}},
      {4, Do::ReadDone, {4, 5, 6}, 6, {4, 5, 6}, Read{6, 3}},
      {5, Do::ReadDone, {7}, 7, {7}},  // a short read: caught up
      {6, Do::Add, {8}, 0, {8}}}},     // in memory again
    {"NewerMessagesWaitInTheStoreBeyondTheMemoryBound",
     Opts(1000, 2000, 300, 2),  // three messages of 100 bytes in memory
     0,
     {{0, Do::Add, {1, 2, 3, 4, 5}},
      {1, Do::Connect, {}, 0, {1, 2, 3}, Read{3, 2}},
      {2, Do::Add, {6}},
      {3, Do::ReadDone, {4, 5}, 5, {4, 5}, Read{5, 2}},
      {4, Do::ReadDone, {6}, 6, {6}},
      {5, Do::Add, {7}, 0, {7}}}},
    {"AShortReadCoversMessagesRemovedFromTheStore",
     // 1, 3, 4 were dropped from the full store: the read finds 2 and 5 and covers up to 6.
     Opts(1000, 2000),
     6,
     {{0, Do::Connect, {}, 0, {}, Read{0, 256}},
      {1, Do::ReadDone, {2, 5}, 6, {2, 5}},
      {2, Do::Add, {7}, 0, {7}}}},
    {"TheBacklogIsReadOnlyWhileTheSessionIsUp",
     Opts(1000, 2000, 1 << 20, 4),
     3,
     {{0, Do::Connect, {}, 0, {}, Read{0, 4}},
      {1, Do::Disconnect},
      {2, Do::ReadDone, {1, 2, 3}, 3},  // kept for the reconnection
      {3, Do::Add, {4}},
      {4, Do::Connect, {}, 0, {1, 2, 3, 4}}}},
    {"AFailedStoreHandsBackWhatItDidNotWriteInOrder",
     Opts(1000, 2000, 200),
     0,
     {{0, Do::Add, {1, 2, 3, 4}},    // 1 and 2 in memory, 3 and 4 in the store only
      {1, Do::AddUnstored, {6}},     // the store had failed before 5 and 6 were appended...
      {2, Do::StoreFailed, {5, 4}},  // ...and did not write 4 and 5; 3 stays for the next start
      {3, Do::AddUnstored, {7}},
      {4, Do::Connect, {}, 0, {1, 2, 4, 5, 6, 7}}}},
    {"WithoutAStoreTheOldestGoBeyondTheMemoryBound",
     Opts(1000, 2000, 1 << 20, 256, 300),
     0,
     {{0, Do::AddUnstored, {1, 2, 3, 4, 5}}, {1, Do::Connect, {}, 0, {3, 4, 5}}}},
};

class ForwarderScript : public ::testing::TestWithParam<Script> {};

TEST_P(ForwarderScript, DecidesAsScripted) {
  const Script& script = GetParam();
  Forwarder f(script.options, script.storedUpTo, Micros(0));
  for (const Event& e : script.events) {
    SCOPED_TRACE("event at " + std::to_string(e.at) + " us");
    const Ids& ids = e.ids;
    switch (e.what) {
      case Do::Add:
        for (uint64_t id : ids) f.Added(M(id));
        break;
      case Do::AddUnstored:
        for (uint64_t id : ids) f.Added(M(id), false);
        break;
      case Do::Connect:
        f.Connected();
        break;
      case Do::Disconnect:
        f.Disconnected();
        break;
      case Do::Ack:
        for (uint64_t id : ids) EXPECT_EQ(f.Acknowledged(id), e.acked) << id;
        break;
      case Do::ReadDone:
        f.ReadDone(ReadResult{Ms(ids), e.scannedUpTo, true});
        break;
      case Do::StoreFailed:
        f.StoreFailed(Ms(ids));
        break;
      case Do::Tick:
        break;
    }
    Ids sent;
    const auto step = f.Next(Micros(e.at), [&](const Message& m) {
      EXPECT_EQ(m.payload, M(m.id).payload);
      sent.push_back(m.id);
    });
    EXPECT_EQ(sent, e.sent);
    EXPECT_EQ(step.read, e.read);
    EXPECT_EQ(step.wakeAt ? std::optional<int64_t>(step.wakeAt->count()) : std::nullopt, e.wakeAt);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, ForwarderScript, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return info.param.name; });

TEST(Forwarder, RateWakesForAHundredthOfASecondsWorth) {
  // 1,000 a second: a burst of 100, then wake-ups for 10 at a time, every 10 ms.
  Forwarder f(Opts(1000, 1000), 0, Micros(0));
  f.Connected();
  for (uint64_t id = 1; id <= 120; ++id) f.Added(M(id));
  Ids sent;
  auto step = f.Next(Micros(0), [&](const Message& m) { sent.push_back(m.id); });
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(sent.back(), 100u);
  ASSERT_TRUE(step.wakeAt);
  EXPECT_EQ(*step.wakeAt, Micros(10'000));
  sent.clear();
  step = f.Next(Micros(10'000), [&](const Message& m) { sent.push_back(m.id); });
  EXPECT_EQ(sent, (Ids{101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
  EXPECT_EQ(step.wakeAt, Micros(20'000));
}

TEST(Forwarder, CountsWhatItSentAndWhatWasAcknowledged) {
  Forwarder f(Opts(2, 2000), 0, Micros(0));
  f.Connected();
  for (uint64_t id = 1; id <= 3; ++id) f.Added(M(id));
  f.Next(Micros(0), [](const Message&) {});
  EXPECT_EQ(f.Inflight(), 2u);
  EXPECT_EQ(f.Queued(), 1u);
  EXPECT_EQ(f.QueuedBytes(), 100u);
  EXPECT_FALSE(f.Backlog());
  f.Disconnected();
  EXPECT_EQ(f.Inflight(), 0u);
  EXPECT_EQ(f.Queued(), 3u);
  EXPECT_EQ(f.QueuedBytes(), 300u);
  f.Connected();
  f.Next(Micros(1), [](const Message&) {});
  EXPECT_TRUE(f.Acknowledged(1));
  EXPECT_FALSE(f.Acknowledged(1));
  EXPECT_EQ(f.Sent(), 4u);  // 1 and 2 twice
  EXPECT_EQ(f.AcknowledgedCount(), 1u);
  EXPECT_EQ(f.DroppedFromMemory(), 0u);
}

TEST(Forwarder, MessagesOutOfOrderOrAgainAreIgnored) {
  Forwarder f(Opts(1000, 2000), 0, Micros(0));
  f.Connected();
  f.Added(M(2));
  f.Added(M(2));
  f.Added(M(1));
  Ids sent;
  f.Next(Micros(0), [&](const Message& m) { sent.push_back(m.id); });
  EXPECT_EQ(sent, (Ids{2}));
}

TEST(Forwarder, ALongBacklogDrainsInOrderWithinTheWindowAndTheRate) {
  // The default limits, a backlog of 100,000 in the store and 1,000 new messages a
  // second; the broker acknowledges each message 20 ms after it was sent.
  ForwarderOptions options;
  const uint64_t backlog = 100'000;
  Forwarder f(options, backlog, Micros(0));
  f.Connected();
  uint64_t nextId = backlog + 1;
  uint64_t expect = 1;
  std::deque<std::pair<int64_t, uint64_t>> acks;  // (due, id), in time order
  std::optional<Read> read;
  std::size_t maxInflight = 0;
  int64_t lastSecond = 0;
  uint64_t sentThisSecond = 0;
  uint64_t maxPerSecond = 0;
  int64_t now = 0;
  for (; now <= 200'000'000 && expect < nextId; now += 1'000) {
    f.Added(M(nextId++));  // one a millisecond
    while (!acks.empty() && acks.front().first <= now) {
      ASSERT_TRUE(f.Acknowledged(acks.front().second));
      acks.pop_front();
    }
    if (read) {
      // The store answers at once with what it holds after the id asked for.
      ReadResult r;
      for (uint64_t id = read->afterId + 1; id < nextId && r.messages.size() < read->count; ++id) {
        r.messages.push_back(M(id));
      }
      r.scannedUpTo = r.messages.size() < read->count ? nextId - 1 : r.messages.back().id;
      f.ReadDone(std::move(r));
    }
    if (now / 1'000'000 != lastSecond) {
      maxPerSecond = std::max(maxPerSecond, sentThisSecond);
      sentThisSecond = 0;
      lastSecond = now / 1'000'000;
    }
    const auto step = f.Next(Micros(now), [&](const Message& m) {
      ASSERT_EQ(m.id, expect) << "out of order";
      ++expect;
      ++sentThisSecond;
      acks.emplace_back(now + 20'000, m.id);
    });
    read = step.read;
    maxInflight = std::max(maxInflight, f.Inflight());
  }
  EXPECT_EQ(expect, nextId) << "the backlog did not drain";
  EXPECT_LE(maxInflight, options.maxInflight);
  // A whole second never carries more than the rate and the burst together.
  EXPECT_LE(maxPerSecond, options.ratePerSecond + options.ratePerSecond / 10);
  // Drained at the rate less the new messages: 100,000 / (2,000 - 1,000) s, about 100 s.
  EXPECT_GE(now, 95'000'000);
  EXPECT_LE(now, 105'000'000);
  EXPECT_GT(f.Sent(), backlog);
  EXPECT_LE(f.QueuedBytes(), options.memoryBytes + options.readBatch * 100);
}

struct RateCase {
  uint32_t rate;
  uint32_t burst;
  std::vector<std::pair<int64_t, std::size_t>> takes;  // (at µs, wanted)
  std::vector<std::size_t> taken;
};

TEST(RateLimit, TakesAtMostTheRateAndTheBurst) {
  const std::vector<RateCase> cases = {
      // Full at the start; then one every 10 ms.
      {100, 10, {{0, 20}, {5'000, 5}, {10'000, 5}, {30'000, 5}}, {10, 0, 1, 2}},
      // A long quiet time fills the bucket to the burst, no more.
      {100, 10, {{0, 10}, {3'600'000'000, 50}}, {10, 10}},
      // Time going back takes nothing and gives nothing.
      {1000, 1, {{10'000, 1}, {5'000, 1}, {10'999, 1}, {11'000, 1}}, {1, 0, 0, 1}},
      // Fractions add up: 1.5 a millisecond.
      {1500, 3, {{0, 3}, {1'000, 3}, {2'000, 3}}, {3, 1, 2}},
  };
  for (const RateCase& c : cases) {
    RateLimit limit(c.rate, c.burst, Micros(0));
    std::vector<std::size_t> taken;
    for (auto [at, wanted] : c.takes) taken.push_back(limit.Take(Micros(at), wanted));
    EXPECT_EQ(taken, c.taken) << "rate " << c.rate << " burst " << c.burst;
  }
}

TEST(RateLimit, SaysWhenEnoughIsThere) {
  RateLimit limit(100, 10, Micros(0));
  EXPECT_EQ(limit.When(10), Micros(0));
  EXPECT_EQ(limit.Take(Micros(0), 10), 10u);
  EXPECT_EQ(limit.When(1), Micros(10'000));
  EXPECT_EQ(limit.When(3), Micros(30'000));
  EXPECT_EQ(limit.When(50), Micros(100'000));  // at most the burst is waited for
  EXPECT_EQ(limit.Take(Micros(14'000), 1), 1u);
  EXPECT_EQ(limit.When(1), Micros(20'000));  // 0.4 left at 14 ms: 0.6 more take 6 ms
}

}  // namespace
}  // namespace ahu::store
