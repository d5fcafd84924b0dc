// The session's bookkeeping without any I/O: packet ids, the QoS 1 store, keep-alive
// decisions on a fake clock, the waits between connection attempts, and the rate limit
// of warnings.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "base/mqtt/codec.h"
#include "base/mqtt/keep_alive.h"
#include "base/mqtt/packet_ids.h"
#include "base/mqtt/rate_limit.h"
#include "base/mqtt/schedule.h"
#include "base/mqtt/store.h"
#include "tests/support/alloc/alloc.h"

namespace ahu::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(PacketIds, CountUpAndDoNotReuseAReleasedIdAtOnce) {
  PacketIds ids;
  EXPECT_EQ(ids.Allocate(), 1);
  EXPECT_EQ(ids.Allocate(), 2);
  ids.Release(1);
  EXPECT_EQ(ids.Allocate(), 3);
  EXPECT_FALSE(ids.InUse(1));
  EXPECT_TRUE(ids.InUse(3));
  EXPECT_EQ(ids.Count(), 2u);
}

TEST(PacketIds, WrapPastZeroAndSkipIdsInUse) {
  PacketIds ids;
  for (int i = 1; i <= 65535; ++i) ASSERT_EQ(ids.Allocate(), i);
  EXPECT_EQ(ids.Allocate(), 0);  // all in use
  ids.Release(3);
  ids.Release(65535);
  ids.Release(1);
  EXPECT_EQ(ids.Allocate(), 1);  // from 65535 round to 1, never 0
  EXPECT_EQ(ids.Allocate(), 3);  // 2 is still in use
  EXPECT_EQ(ids.Allocate(), 65535);
  EXPECT_EQ(ids.Allocate(), 0);
}

TEST(PacketIds, ReleasingAFreeIdChangesNothing) {
  PacketIds ids;
  ids.Allocate();
  ids.Release(0);
  ids.Release(7);
  ids.Release(1);
  ids.Release(1);
  EXPECT_EQ(ids.Count(), 0u);
}

// A QoS 1 PUBLISH whose payload names it, encoded as Publish does: packet id 0, written
// in by the store when the message is sent.
std::string Packet(const std::string& name) {
  std::string packet;
  codec::AppendPublish(packet, {.topic = "s", .payload = name, .qos = 1, .packetId = 0});
  return packet;
}

struct Sent {
  std::string name;  // the payload, "*" added when marked DUP
  uint16_t id = 0;
};

Sent Describe(std::string_view packet) {
  codec::Decoder decoder;
  decoder.Feed(packet);
  codec::Packet p;
  EXPECT_EQ(decoder.Next(p), codec::DecodeStatus::Ready);
  const auto& publish = std::get<codec::Publish>(p);
  return {publish.payload + (publish.dup ? "*" : ""), publish.packetId};
}

// What the store hands a connection: SendAll after a (re)connection, SendPending after
// a publication or an acknowledgement.
std::vector<Sent> SendAll(Store& store) {
  std::vector<Sent> out;
  store.SendAll([&](std::string_view packet) { out.push_back(Describe(packet)); });
  return out;
}
std::vector<Sent> SendPending(Store& store) {
  std::vector<Sent> out;
  store.SendPending([&](std::string_view packet) { out.push_back(Describe(packet)); });
  return out;
}
std::vector<std::string> Names(const std::vector<Sent>& sent) {
  std::vector<std::string> names;
  for (const auto& s : sent) names.push_back(s.name);
  return names;
}

// Publishes as the client does with a connection up: stored, then whatever fits sent.
std::vector<Sent> Publish(Store& store, const std::string& name) {
  store.Add(Packet(name));
  return SendPending(store);
}

// Everything the store holds, in the order a new connection gets it, acknowledging each
// message as it arrives so that the window lets the rest through.
std::vector<std::string> Drain(Store& store) {
  std::vector<Sent> out = SendAll(store);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(store.Acknowledge(out[i].id)) << out[i].name;
    for (auto& s : SendPending(store)) out.push_back(s);
  }
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.Bytes(), 0u);
  return Names(out);
}

TEST(Store, PacketIdsAreGivenAsMessagesAreSent) {
  Store store;
  store.Add(Packet("a"));  // no connection yet: waits without an id
  store.Add(Packet("b"));
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.InFlight(), 0u);
  const auto sent = SendAll(store);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "a");
  EXPECT_EQ(sent[0].id, 1);
  EXPECT_EQ(sent[1].name, "b");
  EXPECT_EQ(sent[1].id, 2);
  EXPECT_EQ(store.InFlight(), 2u);
  const auto third = Publish(store, "c");
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].id, 3);
  EXPECT_TRUE(store.Contains(3));
}

TEST(Store, KeepsPublicationOrderAndDropsAcknowledged) {
  Store store;
  SendAll(store);
  const uint16_t a = Publish(store, "a").at(0).id;
  const uint16_t b = Publish(store, "b").at(0).id;
  const uint16_t c = Publish(store, "c").at(0).id;
  EXPECT_TRUE(store.Acknowledge(b));
  EXPECT_FALSE(store.Acknowledge(b));  // a late duplicate PUBACK
  EXPECT_FALSE(store.Acknowledge(999));
  EXPECT_EQ(store.Size(), 2u);
  store.Detach();
  const auto again = SendAll(store);
  EXPECT_EQ(Names(again), (std::vector<std::string>{"a*", "c*"}));
  EXPECT_EQ(again[0].id, a);  // a resend keeps its id
  EXPECT_EQ(again[1].id, c);
  EXPECT_TRUE(store.Acknowledge(a));
  EXPECT_TRUE(store.Acknowledge(c));
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_TRUE(SendAll(store).empty());
}

TEST(Store, MarksOnlyMessagesSentBeforeAsRedeliveries) {
  Store store;
  SendAll(store);
  Publish(store, "sent");  // went out on a connection
  store.Detach();
  store.Add(Packet("waited"));  // published while reconnecting
  EXPECT_EQ(Names(SendAll(store)), (std::vector<std::string>{"sent*", "waited"}));
  store.Detach();
  EXPECT_EQ(Names(SendAll(store)), (std::vector<std::string>{"sent*", "waited*"}));
}

TEST(Store, WindowHoldsAtMostMaxInflightAndAcknowledgementsLetTheNextOneIn) {
  Store store({.maxInflight = 2});
  SendAll(store);
  EXPECT_EQ(Publish(store, "1").size(), 1u);
  EXPECT_EQ(Publish(store, "2").size(), 1u);
  EXPECT_TRUE(Publish(store, "3").empty());  // waits for a place
  EXPECT_TRUE(Publish(store, "4").empty());
  EXPECT_EQ(store.InFlight(), 2u);
  EXPECT_EQ(store.Size(), 4u);
  ASSERT_TRUE(store.Acknowledge(1));
  EXPECT_EQ(Names(SendPending(store)), std::vector<std::string>{"3"});
  // After a reconnection: the window first, then what still waits, as room allows.
  store.Detach();
  EXPECT_EQ(Names(SendAll(store)), (std::vector<std::string>{"2*", "3*"}));
  EXPECT_EQ(Drain(store), (std::vector<std::string>{"2*", "3*", "4"}));
}

TEST(Store, MoreMessagesThanPacketIdsAllGoOutInOrder) {
  Store store;
  for (int i = 0; i < 70'000; ++i) store.Add(Packet(std::to_string(i)));  // while reconnecting
  EXPECT_EQ(store.Size(), 70'000u);
  std::vector<Sent> out = SendAll(store);
  EXPECT_EQ(out.size(), 65'535u);  // every packet id in use
  EXPECT_EQ(store.InFlight(), 65'535u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(store.Acknowledge(out[i].id));
    for (auto& s : SendPending(store)) out.push_back(s);
  }
  ASSERT_EQ(out.size(), 70'000u);
  for (int i = 0; i < 70'000; ++i) ASSERT_EQ(out[i].name, std::to_string(i));
  EXPECT_EQ(store.Size(), 0u);
}

// The byte bound, counted in packets of one size ("m0" to "m9"). Messages are published
// with a connection up (`beforeLoss`), then, after it was lost or not, `after` more.
struct StoreBoundCase {
  const char* name;
  std::size_t maxPackets;
  std::size_t maxInflight;
  int beforeLoss;
  bool lost;
  int after;
  std::vector<std::string> held;  // as a new connection gets them
  std::size_t dropped;
};

void PrintTo(const StoreBoundCase& c, std::ostream* os) { *os << c.name; }

class StoreBound : public ::testing::TestWithParam<StoreBoundCase> {};

TEST_P(StoreBound, DropsTheOldestThatMayGo) {
  const auto& c = GetParam();
  const std::size_t packetSize = Packet("m0").size();
  Store store({.maxBytes = c.maxPackets * packetSize, .maxInflight = c.maxInflight});
  SendAll(store);
  std::size_t dropped = 0;
  int n = 0;
  for (int i = 0; i < c.beforeLoss; ++i) {
    dropped += store.Add(Packet("m" + std::to_string(n++)));
    SendPending(store);
  }
  if (c.lost) store.Detach();
  for (int i = 0; i < c.after; ++i) {
    dropped += store.Add(Packet("m" + std::to_string(n++)));
    if (!c.lost) SendPending(store);
  }
  EXPECT_EQ(dropped, c.dropped);
  EXPECT_EQ(store.Bytes(), c.held.size() * packetSize);
  if (c.lost) store.Detach();
  std::vector<std::string> held = Drain(store);
  for (auto& name : held) {
    if (name.ends_with('*')) name.pop_back();  // DUP or not, it is held
  }
  EXPECT_EQ(held, c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreBound,
    ::testing::Values(
        StoreBoundCase{"WithinTheBound", 3, 65535, 1, true, 2, {"m0", "m1", "m2"}, 0},
        // Lost: what went out on the dead connection is the oldest and goes first.
        StoreBoundCase{"LostDropsSentOnesFirst", 3, 65535, 2, true, 3, {"m2", "m3", "m4"}, 2},
        StoreBoundCase{"LostThenMore", 2, 65535, 1, true, 5, {"m4", "m5"}, 4},
        // Up: the window's messages are on the connection and stay; waiting ones go.
        StoreBoundCase{"UpDropsWaitingOnesOnly", 3, 2, 0, false, 5, {"m0", "m1", "m4"}, 2},
        StoreBoundCase{"UpWithAFullWindowDropsTheNewOne", 2, 2, 0, false, 3, {"m0", "m1"}, 1},
        StoreBoundCase{"PacketLargerThanTheBound", 0, 65535, 0, true, 1, {}, 1}),
    [](const ::testing::TestParamInfo<StoreBoundCase>& info) {
      return std::string(info.param.name);
    });

TEST(Store, OneUnacknowledgedMessageDoesNotHoldBackTheRest) {
  // The oldest message is never acknowledged while thousands behind it are: lookups by id
  // must stay right across the clean-ups that this causes.
  Store store;
  SendAll(store);
  const uint16_t oldest = Publish(store, "oldest").at(0).id;
  std::vector<uint16_t> ids;
  for (int i = 0; i < 5000; ++i) {
    ids.push_back(Publish(store, std::to_string(i)).at(0).id);
    if (ids.size() > 3) {
      ASSERT_TRUE(store.Acknowledge(ids.front()));
      ids.erase(ids.begin());
    }
  }
  EXPECT_EQ(store.Size(), 4u);
  store.Detach();
  EXPECT_EQ(Names(SendAll(store)),
            (std::vector<std::string>{"oldest*", "4997*", "4998*", "4999*"}));
  EXPECT_TRUE(store.Acknowledge(oldest));
  for (uint16_t id : ids) EXPECT_TRUE(store.Acknowledge(id));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(Store, PacketIdsAreUniqueAmongStoredMessages) {
  Store store;
  SendAll(store);
  const uint16_t first = Publish(store, "x").at(0).id;
  for (int i = 0; i < 70000; ++i) {  // more than there are ids: wraps round
    const auto sent = Publish(store, "y");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(sent[0].id, first);
    ASSERT_NE(sent[0].id, 0);
    store.Acknowledge(sent[0].id);
  }
  EXPECT_TRUE(store.Contains(first));
}

// The packet id of an encoded QoS 1 PUBLISH, read without decoding it (which allocates).
uint16_t IdOf(std::string_view packet) {
  std::size_t at = 1;
  while (static_cast<uint8_t>(packet[at]) & 0x80) ++at;  // the remaining length
  ++at;
  const std::size_t topic =
      (static_cast<uint8_t>(packet[at]) << 8) | static_cast<uint8_t>(packet[at + 1]);
  at += 2 + topic;
  return static_cast<uint16_t>((static_cast<uint8_t>(packet[at]) << 8) |
                               static_cast<uint8_t>(packet[at + 1]));
}

// A round of `backlog` publications, all sent before any is acknowledged, as a broker
// that is slower than the publisher for a moment leaves them; each packet encoded into a
// buffer that the store gives, as the client does. Returns the ids acknowledged.
void PublishAndAcknowledge(Store& store, std::size_t backlog, std::vector<uint16_t>& ids) {
  ids.clear();
  for (std::size_t i = 0; i < backlog; ++i) {
    const std::string_view payload = "a status report of some length";  // no allocation
    std::string packet =
        store.TakeBuffer(codec::PublishSize(1, payload.size(), 1) + (i % 3));  // a little longer
    codec::AppendPublish(packet, {.topic = "s", .payload = payload, .qos = 1, .packetId = 0});
    store.Add(std::move(packet));
    store.SendPending([&](std::string_view p) { ids.push_back(IdOf(p)); });
  }
  for (uint16_t id : ids) ASSERT_TRUE(store.Acknowledge(id));
}

// However many messages are out at once, once the store has held that many it keeps their
// buffers: the same backlog again costs no allocation, beyond the few dozen buffers kept
// at any rate too.
TEST(Store, ABacklogAllocatesNothingOnceTheStoreHasHeldOneAsLarge) {
  for (const std::size_t backlog : {1, 64, 65, 500, 5000, 65535}) {
    Store store;
    SendAll(store);
    std::vector<uint16_t> ids;
    ids.reserve(backlog);
    PublishAndAcknowledge(store, backlog, ids);  // the buffers, the rings, the id table
    std::size_t bytes = 0;
    {
      ahu::testing::AllocationMeter meter;
      PublishAndAcknowledge(store, backlog, ids);
      PublishAndAcknowledge(store, backlog / 2, ids);
      PublishAndAcknowledge(store, backlog, ids);
      bytes = meter.Bytes();
    }
    EXPECT_EQ(bytes, 0u) << backlog << " messages out at once";
    EXPECT_EQ(store.Size(), 0u);
    EXPECT_GE(store.SpareBuffers(), std::min<std::size_t>(backlog, 65535)) << backlog;
  }
}

// The buffers of a backlog that does not come back are let go once two periods of
// publications have passed without it; a few dozen stay.
TEST(Store, TheBuffersOfAPastBacklogGoAfterTwoPeriods) {
  constexpr std::size_t kPeriod = 10000;
  Store store({.sparePeriod = kPeriod});
  SendAll(store);
  std::vector<uint16_t> ids;
  PublishAndAcknowledge(store, 3000, ids);
  EXPECT_EQ(store.SpareBuffers(), 3000u);
  // One message out at a time from now on.
  for (std::size_t i = 0; i < kPeriod; ++i) PublishAndAcknowledge(store, 1, ids);
  EXPECT_EQ(store.SpareBuffers(), 3000u) << "within two periods of the backlog";
  for (std::size_t i = 0; i < 2 * kPeriod; ++i) PublishAndAcknowledge(store, 1, ids);
  EXPECT_EQ(store.SpareBuffers(), 64u);
}

// Tracked messages (a token): their sender bounds and resends them, so the byte bound
// neither counts nor drops them, acknowledgements name their token, and a lost
// connection takes them out of the store, sent or still waiting for a place.
TEST(Store, TrackedMessagesAreTheirSendersToKeep) {
  const std::size_t one = Packet("m0").size();
  Store store(Store::Limits{.maxBytes = 3 * one, .maxInflight = 3});
  SendAll(store);
  store.Add(Packet("t1"), 101);
  store.Add(Packet("m1"));
  store.Add(Packet("t2"), 102);
  store.Add(Packet("t3"), 103);  // the window is full: waits for a place
  store.Add(Packet("m2"));
  EXPECT_EQ(store.Bytes(), 2 * one);  // m1 and m2 only
  const auto sent = SendPending(store);
  ASSERT_EQ(Names(sent), (std::vector<std::string>{"t1", "m1", "t2"}));
  EXPECT_EQ(store.TokenOf(sent[0].id), 101u);
  EXPECT_EQ(store.TokenOf(sent[1].id), 0u);
  EXPECT_EQ(store.TokenOf(sent[2].id), 102u);
  EXPECT_EQ(store.TokenOf(999), 0u);

  // Over the bound, untracked messages go, the oldest first; t3 is skipped over.
  EXPECT_EQ(store.Add(Packet("m3")), 0u);
  EXPECT_EQ(store.Add(Packet("m4")), 1u);  // m2, the oldest untracked one waiting
  EXPECT_TRUE(store.Acknowledge(sent[0].id));
  EXPECT_EQ(Names(SendPending(store)), (std::vector<std::string>{"t3"}));

  store.Detach();
  EXPECT_EQ(store.Bytes(), 3 * one);  // m1, m3, m4
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Contains(sent[2].id));  // t2's id is free again
  EXPECT_EQ(Drain(store), (std::vector<std::string>{"m1*", "m3", "m4"}));
}

TEST(RateLimitedCount, FirstLineAtOnceThenOnePerPeriodWithTheCountHeldBack) {
  const RateLimitedCount::TimePoint t0{};
  RateLimitedCount count(1s);
  EXPECT_TRUE(count.Add(t0 + 5s));
  EXPECT_EQ(count.Take(t0 + 5s), 1u);
  EXPECT_FALSE(count.Add(t0 + 5s + 100ms));
  EXPECT_FALSE(count.Add(t0 + 5s + 900ms, 3));
  EXPECT_EQ(count.Unreported(), 4u);
  EXPECT_EQ(count.FlushAt(), t0 + 6s);
  EXPECT_EQ(count.Take(t0 + 6s), 4u);
  EXPECT_EQ(count.Unreported(), 0u);
  EXPECT_FALSE(count.Add(t0 + 6s + 999ms));
  EXPECT_TRUE(count.Add(t0 + 7s));  // a period after the last line
  EXPECT_EQ(count.Take(t0 + 7s), 2u);
  EXPECT_EQ(count.Total(), 7u);
}

struct KeepAliveCase {
  const char* name;
  int sentAt, receivedAt;  // seconds after the start; -1: none since the start
  int pingAt;              // -1: no ping outstanding
  int checkAt;
  KeepAlive::Action expected;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class KeepAliveDecision : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(KeepAliveDecision, FollowsTheLastTrafficEitherWay) {
  const auto& c = GetParam();
  const KeepAlive::TimePoint t0{};  // a fake clock: only differences matter
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  KeepAlive k(30s, 10s, t0);
  if (c.sentAt >= 0) k.PacketSent(at(c.sentAt));
  if (c.receivedAt >= 0) k.PacketReceived(at(c.receivedAt));
  if (c.pingAt >= 0) k.PingSent(at(c.pingAt));
  EXPECT_EQ(k.Check(at(c.checkAt)), c.expected) << c.name;
}

using A = KeepAlive::Action;
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAliveDecision,
    ::testing::Values(KeepAliveCase{"quiet, not yet", -1, -1, -1, 29, A::None},
                      KeepAliveCase{"quiet for the keep-alive", -1, -1, -1, 30, A::SendPing},
                      KeepAliveCase{"received lately, sent long ago", 0, 25, -1, 30, A::SendPing},
                      KeepAliveCase{"sent lately, received long ago", 25, 0, -1, 30, A::SendPing},
                      KeepAliveCase{"both lately", 20, 25, -1, 49, A::None},
                      KeepAliveCase{"both lately, then quiet", 20, 25, -1, 50, A::SendPing},
                      KeepAliveCase{"ping outstanding under the limit", -1, -1, 30, 39, A::None},
                      KeepAliveCase{"ping outstanding at the limit", -1, -1, 30, 40, A::Lost},
                      KeepAliveCase{"other traffic does not answer a ping", 35, 35, 30, 40,
                                    A::Lost}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(KeepAlive, AnsweredPingStartsTheCountAgain) {
  const KeepAlive::TimePoint t0{};
  KeepAlive k(30s, 10s, t0);
  k.PingSent(t0 + 30s);
  EXPECT_TRUE(k.PingOutstanding());
  k.PacketReceived(t0 + 31s);
  k.PingAnswered();
  EXPECT_FALSE(k.PingOutstanding());
  EXPECT_EQ(k.Check(t0 + 45s), A::SendPing);  // nothing sent since the start
  k.PacketSent(t0 + 30s);
  EXPECT_EQ(k.Check(t0 + 59s), A::None);
  EXPECT_EQ(k.Check(t0 + 60s), A::SendPing);
}

TEST(KeepAlive, ZeroSwitchesPingingOff) {
  const KeepAlive::TimePoint t0{};
  KeepAlive k(0s, 10s, t0);
  EXPECT_EQ(k.Check(t0 + 24h), A::None);
}

// The schedule played against a broker that answers each attempt as the case says:
// the waits before the attempts, and the wait after the last outcome. Attempts take no
// time; a session is lost `up` after its CONNACK.
struct Outcome {
  bool accepted = false;
  std::chrono::milliseconds up{0};
};
constexpr Outcome kFails{};
constexpr Outcome Up(std::chrono::milliseconds up) { return {true, up}; }

struct ScheduleCase {
  std::string name;
  std::vector<Outcome> outcomes;
  std::vector<std::chrono::milliseconds> waits;  // one more than the outcomes
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::chrono::milliseconds> Played(const std::vector<Outcome>& outcomes) {
  Schedule schedule(Timings{});
  Schedule::TimePoint now{};
  std::vector<std::chrono::milliseconds> waits;
  for (const Outcome& o : outcomes) {
    waits.push_back(schedule.Wait(now));
    now += waits.back();
    schedule.Attempted(now);
    if (!o.accepted) {
      schedule.Failed();
      continue;
    }
    schedule.Up(now);
    now += o.up;
    schedule.Lost(now);
  }
  waits.push_back(schedule.Wait(now));
  return waits;
}

std::vector<Outcome> Repeat(int n, Outcome o) { return std::vector<Outcome>(n, o); }
std::vector<Outcome> operator+(std::vector<Outcome> a, const std::vector<Outcome>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
using Ms = std::vector<std::chrono::milliseconds>;

const ScheduleCase kScheduleCases[] = {
    {"FailuresDoubleUpToTheMaximum",
     Repeat(13, kFails),
     {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s, 600s}},
    {"AnAcceptedConnackStartsTheWaitsOver",
     Repeat(5, kFails) + std::vector<Outcome>{Up(15s)} + Repeat(2, kFails),
     {0s, 1s, 2s, 4s, 8s, 16s, 0s, 1s, 2s}},
    // After a ten-minute outage the broker accepts and drops within 10 s: tried again at
    // once, not after the grown wait.
    {"AShortSessionAfterALongOutageIsFollowedAtOnce",
     std::vector<Outcome>{Up(1h)} + Repeat(12, kFails) + std::vector<Outcome>{Up(3s)},
     {0s, 0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s, 0s}},
    // A broker that accepts and drops at once, every time.
    {"SessionsDroppedAtOnceSpaceTheAttemptsUpToTheirMaximum",
     Repeat(8, Up(0s)),
     {0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
    {"ASessionThatStayedUpEndsTheSpacing",
     std::vector<Outcome>{Up(0s), Up(0s), Up(10s), Up(0s)},
     {0s, 1s, 2s, 0s, 1s}},
    {"TheSpacingRunsFromTheStartOfTheAttemptBefore",
     std::vector<Outcome>{Up(0s), Up(0s), Up(1500ms)},
     {0s, 1s, 2s, 2500ms}},
    {"FailedAttemptsAfterShortSessionsWaitTheLongerOfTheTwo",
     Repeat(3, Up(0s)) + Repeat(4, kFails),
     {0s, 1s, 2s, 4s, 4s, 4s, 4s, 8s}},
};

class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, WaitsBeforeEachAttempt) {
  EXPECT_EQ(Played(GetParam().outcomes), Ms(GetParam().waits));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheduleTest, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ahu::mqtt
