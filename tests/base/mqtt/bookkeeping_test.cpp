// The session's bookkeeping without any I/O: packet ids, the QoS 1 store, keep-alive
// decisions on a fake clock, and the waits between connection attempts.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/mqtt/backoff.h"
#include "base/mqtt/codec.h"
#include "base/mqtt/keep_alive.h"
#include "base/mqtt/packet_ids.h"
#include "base/mqtt/store.h"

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

// Stores a QoS 1 message whose payload names it, and returns its packet id.
uint16_t Add(Store& store, const std::string& name) {
  Store::Entry* e = store.Add([&](uint16_t id) {
    std::string packet;
    codec::AppendPublish(packet, {.topic = "s", .payload = name, .qos = 1, .packetId = id});
    return packet;
  });
  return e ? e->id : 0;
}

// The payloads of the stored messages as SendAll hands them out, DUP marked with "*".
std::vector<std::string> Resend(Store& store) {
  std::vector<std::string> out;
  store.SendAll([&](std::string_view packet) {
    codec::Decoder decoder;
    decoder.Feed(packet);
    codec::Packet p;
    EXPECT_EQ(decoder.Next(p), codec::DecodeStatus::Ready);
    const auto& publish = std::get<codec::Publish>(p);
    out.push_back(publish.payload + (publish.dup ? "*" : ""));
  });
  return out;
}

TEST(Store, KeepsPublicationOrderAndDropsAcknowledged) {
  Store store;
  const uint16_t a = Add(store, "a");
  const uint16_t b = Add(store, "b");
  const uint16_t c = Add(store, "c");
  EXPECT_TRUE(store.Acknowledge(b));
  EXPECT_FALSE(store.Acknowledge(b));  // a late duplicate PUBACK
  EXPECT_FALSE(store.Acknowledge(999));
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(Resend(store), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(store.Acknowledge(a));
  EXPECT_TRUE(store.Acknowledge(c));
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_TRUE(Resend(store).empty());
}

TEST(Store, MarksOnlyMessagesSentBeforeAsRedeliveries) {
  Store store;
  Add(store, "sent");
  store.ForEach([](Store::Entry& e) { e.sent = true; });  // went out on a connection
  Add(store, "waited");                                   // published while reconnecting
  EXPECT_EQ(Resend(store), (std::vector<std::string>{"sent*", "waited"}));
  EXPECT_EQ(Resend(store), (std::vector<std::string>{"sent*", "waited*"}));
}

TEST(Store, FullStoreRefusesWithoutEncoding) {
  Store store(2);
  Add(store, "1");
  const uint16_t second = Add(store, "2");
  bool encoded = false;
  EXPECT_EQ(store.Add([&](uint16_t) {
    encoded = true;
    return std::string();
  }),
            nullptr);
  EXPECT_FALSE(encoded);
  store.Acknowledge(second);
  EXPECT_NE(Add(store, "3"), 0);
  EXPECT_EQ(Resend(store), (std::vector<std::string>{"1", "3"}));
}

TEST(Store, OneUnacknowledgedMessageDoesNotHoldBackTheRest) {
  // The oldest message is never acknowledged while thousands behind it are: lookups by id
  // must stay right across the clean-ups that this causes.
  Store store;
  const uint16_t oldest = Add(store, "oldest");
  std::vector<uint16_t> ids;
  for (int i = 0; i < 5000; ++i) {
    ids.push_back(Add(store, std::to_string(i)));
    if (ids.size() > 3) {
      ASSERT_TRUE(store.Acknowledge(ids.front()));
      ids.erase(ids.begin());
    }
  }
  EXPECT_EQ(store.Size(), 4u);
  EXPECT_EQ(Resend(store), (std::vector<std::string>{"oldest", "4997", "4998", "4999"}));
  EXPECT_TRUE(store.Acknowledge(oldest));
  for (uint16_t id : ids) EXPECT_TRUE(store.Acknowledge(id));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(Store, PacketIdsAreUniqueAmongStoredMessages) {
  Store store;
  const uint16_t first = Add(store, "x");
  for (int i = 0; i < 70000; ++i) {  // more than there are ids: wraps round
    const uint16_t id = Add(store, "y");
    ASSERT_NE(id, first);
    ASSERT_NE(id, 0);
    store.Acknowledge(id);
  }
  EXPECT_TRUE(store.Contains(first));
}

struct KeepAliveCase {
  const char* name;
  int sentAt, receivedAt;  // seconds after the start; -1: none since the start
  int pingAt;              // -1: no ping outstanding
  int checkAt;
  KeepAlive::Action expected;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class KeepAliveDecision : public testing::TestWithParam<KeepAliveCase> {};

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
    testing::Values(KeepAliveCase{"quiet, not yet", -1, -1, -1, 29, A::None},
                    KeepAliveCase{"quiet for the keep-alive", -1, -1, -1, 30, A::SendPing},
                    KeepAliveCase{"received lately, sent long ago", 0, 25, -1, 30, A::SendPing},
                    KeepAliveCase{"sent lately, received long ago", 25, 0, -1, 30, A::SendPing},
                    KeepAliveCase{"both lately", 20, 25, -1, 49, A::None},
                    KeepAliveCase{"both lately, then quiet", 20, 25, -1, 50, A::SendPing},
                    KeepAliveCase{"ping outstanding under the limit", -1, -1, 30, 39, A::None},
                    KeepAliveCase{"ping outstanding at the limit", -1, -1, 30, 40, A::Lost},
                    KeepAliveCase{"other traffic does not answer a ping", 35, 35, 30, 40, A::Lost}),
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

TEST(Backoff, FirstAtOnceThenDoublingUpToTheMaximum) {
  Backoff backoff(1s, 600s);
  std::vector<int64_t> seconds;
  for (int i = 0; i < 14; ++i) {
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff.Next()).count());
  }
  EXPECT_EQ(seconds,
            (std::vector<int64_t>{0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));
}

TEST(Backoff, ResetStartsOverAtOnce) {
  Backoff backoff(100ms, 250ms);
  EXPECT_EQ(backoff.Next(), 0ms);
  EXPECT_EQ(backoff.Next(), 100ms);
  EXPECT_EQ(backoff.Next(), 200ms);
  EXPECT_EQ(backoff.Next(), 250ms);
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 0ms);
  EXPECT_EQ(backoff.Next(), 100ms);
}

}  // namespace
}  // namespace ahu::mqtt
