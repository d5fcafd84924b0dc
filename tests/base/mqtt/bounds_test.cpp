// What a broker can make the session hold, against the scripted broker, with the
// production durations on simulated time: messages waiting for the handler, packets
// larger than the size limit, and the store of QoS 1 messages while the broker is away;
// and the warnings about what was dropped.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/base/mqtt/client_fixture.h"

namespace ahu::testing {
namespace {

using mqtt::IncomingDrop;
using ::testing::HasSubstr;

// The "(N in all)" of the latest warning that has `kind` in it; 0 when none has.
uint64_t InAll(const std::vector<std::string>& warnings, const std::string& kind) {
  static const std::regex kInAll(R"(\((\d+) in all\))");
  for (auto it = warnings.rbegin(); it != warnings.rend(); ++it) {
    std::smatch m;
    if (it->find(kind) != std::string::npos && std::regex_search(*it, m, kInAll)) {
      return std::stoull(m[1]);
    }
  }
  return 0;
}

// The first line at once, then one per `period` (the events come in one instant here).
void ExpectSpaced(const std::vector<Clock::time_point>& times, Clock::duration period) {
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_EQ(times[i] - times[i - 1], period) << "line " << i;
  }
}

// Reads frames until `done` or a read runs out of time; answers pings on the way.
asio::awaitable<std::vector<MqttFrame>> ReadFrames(
    MqttPeer& peer, int* pings, Clock::duration quiet,
    std::function<bool(const MqttFrame&)> done = {}) {
  std::vector<MqttFrame> frames;
  for (;;) {
    auto frameOp = NextFrame(peer, pings, quiet);
    auto frame = co_await std::move(frameOp);
    if (!frame) break;
    frames.push_back(*frame);
    if (done && done(*frame)) break;
  }
  co_return frames;
}

// ---- the queue of incoming messages ----

struct QueueCase {
  const char* name;
  uint8_t qos;                        // of the flood
  int messages;                       // sent while the handler holds the first one
  std::size_t payload;                // bytes each
  std::size_t maxMessages, maxBytes;  // 0: the default
  int handled;                        // how many of them reach the handler
  bool behindHandled;                 // whether the message behind the flood does
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class IncomingQueue : public ClientWithBroker, public ::testing::WithParamInterface<QueueCase> {};

// The broker ignores any window: the flood comes in one go, then a QoS 1 message behind it.
// What is over the bound is dropped, whatever its QoS; every QoS 1 and 2 message is
// acknowledged once, in the order they came, and the session stays up with its pings.
TEST_P(IncomingQueue, DropsWhatIsOverTheBoundAcknowledgesEveryOneAndThePingsGoOn) {
  const auto& c = GetParam();
  static constexpr uint16_t kBehind = 60000;  // the packet id of the message behind the flood
  bool release = false;
  std::vector<IncomingDrop> drops;
  rec.handler = [&](const Message&) -> asio::awaitable<void> {
    // The first message holds the dispatcher until the flood is in.
    auto op = loop.Until([&] { return release; }, 1h);
    co_await std::move(op);
  };
  int pings = 0;
  std::vector<MqttFrame> acks;
  std::size_t ackedWhileHeld = 0;
  broker.Expect(Accepted().Then([&](MqttPeer& peer) -> asio::awaitable<void> {
    std::string flood;
    for (int i = 0; i < c.messages; ++i) {
      std::string payload = std::to_string(i) + ":";
      payload.resize(std::max(c.payload, payload.size()), 'x');
      flood += PublishBytes("c", payload, c.qos, c.qos ? static_cast<uint16_t>(i + 1) : 0);
    }
    flood += PublishBytes("c", "qos 1 behind the flood", 1, kBehind);
    auto sendOp = peer.Send(flood);
    co_await std::move(sendOp);
    // Several keep-alive periods with the handler held: the pings must go on.
    for (const auto until = Clock::now() + 2min + 1s; Clock::now() < until;) {
      auto heldOp = ReadFrames(peer, &pings, 5s);
      auto held = co_await std::move(heldOp);
      acks.insert(acks.end(), held.begin(), held.end());
    }
    ackedWhileHeld = acks.size();
    release = true;
    auto readOp = ReadFrames(peer, &pings, 1min, [](const MqttFrame& f) {
      return f.type() == PacketType::Puback && PacketIdOf(f) == kBehind;
    });
    auto frames = co_await std::move(readOp);
    acks.insert(acks.end(), frames.begin(), frames.end());
  }));  // then kept open: the checks below see no loss
  StartClient([&](ClientOptions& o) {
    if (c.maxMessages) o.maxQueuedMessages = c.maxMessages;
    if (c.maxBytes) o.maxQueuedBytes = c.maxBytes;
    o.onIncomingDropped = [&drops](IncomingDrop why) { drops.push_back(why); };
  });
  ASSERT_TRUE(RunScripts());
  ASSERT_EQ(rec.messages.size(), static_cast<std::size_t>(c.handled + c.behindHandled));
  for (int i = 0; i < c.handled; ++i) {  // the first ones, in order
    ASSERT_TRUE(rec.messages[i].payload.starts_with(std::to_string(i) + ":")) << i;
  }
  if (c.behindHandled) {
    EXPECT_EQ(rec.messages.back().payload, "qos 1 behind the flood");
  }
  // Acknowledgements only once the handler goes on: each in its turn, the dropped ones too.
  EXPECT_EQ(ackedWhileHeld, 0u);
  std::vector<std::pair<PacketType, uint16_t>> expected;
  if (c.qos > 0) {
    const auto type = c.qos == 1 ? PacketType::Puback : PacketType::Pubrec;
    for (int i = 0; i < c.messages; ++i) expected.emplace_back(type, i + 1);
  }
  expected.emplace_back(PacketType::Puback, kBehind);
  std::vector<std::pair<PacketType, uint16_t>> answered;
  for (const auto& f : acks) answered.emplace_back(f.type(), PacketIdOf(f));
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(pings, 4);  // at 30, 60, 90 and 120 s with the handler held
  EXPECT_TRUE(rec.lost.empty());

  const uint64_t dropped = c.messages - c.handled + !c.behindHandled;
  EXPECT_EQ(drops, std::vector<IncomingDrop>(dropped, IncomingDrop::QueueFull));
  ASSERT_TRUE(loop.RunUntil([&] { return InAll(rec.warnings, "incoming queue") == dropped; }))
      << ::testing::PrintToString(rec.warnings);
  EXPECT_THAT(rec.warnings.at(0),
              HasSubstr(fmt::format("incoming queue full: dropped 1 message (1 in all), the last "
                                    "of QoS {}; it holds at most ",
                                    c.qos)));
  ExpectSpaced(rec.warningTimes, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, IncomingQueue,
    ::testing::Values(
        // One in hand, 1,000 waiting (the default count), the rest dropped. The one in hand
        // is taken once the reader has queued what came in one network read (4 KiB).
        QueueCase{"DefaultCount", 0, 1200, 16, 0, 0, 1001, false},
        // One in hand, then what fits in the default 32 MiB: 33 of 1,000,001 bytes (and
        // the short message behind them).
        QueueCase{"DefaultBytes", 0, 40, 1'000'000, 0, 0, 34, true},
        // Two to a network read at most: the one in hand is taken after the first read.
        QueueCase{"ShrunkCount", 0, 50, 2000, 5, 0, 6, false},
        // Larger than the byte bound: the one in hand and the one that found none waiting.
        QueueCase{"OneMessageIsAlwaysTaken", 0, 5, 10'000, 0, 1000, 2, false},
        // Commands (QoS 1 and 2) are held to the same bounds.
        QueueCase{"Qos1DefaultCount", 1, 1200, 16, 0, 0, 1001, false},
        QueueCase{"Qos1DefaultBytes", 1, 40, 1'000'000, 0, 0, 34, true},
        QueueCase{"Qos2ShrunkCount", 2, 50, 2000, 5, 0, 6, false}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// A broker keeps a packet id until its acknowledgement, so it cannot have more than 65535
// QoS 1 messages out. One that sends more while the handler holds the first has broken
// the protocol (it reuses ids still in use): the connection ends, and the queue of what
// is owed acknowledgements stays bounded.
TEST_F(ClientWithBroker, MoreUnacknowledgedCommandsThanPacketIdsEndTheConnection) {
  rec.handler = [&](const Message&) -> asio::awaitable<void> {
    auto op = Sleep(1h);
    co_await std::move(op);
  };
  std::string flood;
  for (int i = 0; i < 65536; ++i) {
    flood += PublishBytes("c", "m", 1, static_cast<uint16_t>(i % 65535 + 1));
  }
  broker.Expect(Accepted().Reply(flood).ExpectClosed(1min));
  broker.Expect(Accept());
  StartClient([](ClientOptions& o) { o.maxQueuedMessages = 10; });
  ASSERT_TRUE(loop.RunUntil([&] { return rec.lost.size() == 1; }, 1min));
  EXPECT_EQ(rec.lost[0], "more unacknowledged messages from the broker than packet identifiers");
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 2; }, 1min));
}

// ---- packets larger than the size limit ----

struct LargeCase {
  const char* name;
  std::size_t payload;
  uint8_t qos;
  std::size_t maxIncoming;  // 0: the default, 16 MiB
  bool handled;
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class LargePacket : public ClientWithBroker, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargePacket, IsHandledUpToTheLimitAndSkippedBeyondWithTheSessionKept) {
  const auto& c = GetParam();
  std::vector<std::pair<PacketType, uint16_t>> answers;
  broker.Expect(Accepted().Then([&](MqttPeer& peer) -> asio::awaitable<void> {
    std::string payload(c.payload, 'x');
    payload.front() = '<';
    payload.back() = '>';
    const std::string bytes = PublishBytes("c", "before", 1, 1) +
                              PublishBytes("c", payload, c.qos, 2) +
                              PublishBytes("c", "after", 1, 3);
    auto sendOp = peer.Send(bytes);
    co_await std::move(sendOp);
    const std::size_t expected = c.qos == 0 ? 2 : 3;
    while (answers.size() < expected) {
      auto frameOp = NextFrame(peer);
      auto frame = co_await std::move(frameOp);
      if (!frame) co_return;
      answers.emplace_back(frame->type(), PacketIdOf(*frame));
    }
    if (c.qos == 2) {  // the rest of a QoS 2 delivery still works
      auto releaseOp = peer.Send(AckBytes(PacketType::Pubrel, 2));
      co_await std::move(releaseOp);
      auto frameOp = NextFrame(peer);
      auto frame = co_await std::move(frameOp);
      if (frame) answers.emplace_back(frame->type(), PacketIdOf(*frame));
    }
  }));  // then kept open: the checks below see no loss
  std::vector<IncomingDrop> drops;
  StartClient([&](ClientOptions& o) {
    if (c.maxIncoming) o.maxIncomingPacket = c.maxIncoming;
    o.onIncomingDropped = [&drops](IncomingDrop why) { drops.push_back(why); };
  });
  ASSERT_TRUE(RunScripts());

  std::vector<std::pair<PacketType, uint16_t>> expected{{PacketType::Puback, 1}};
  if (c.qos == 1) expected.emplace_back(PacketType::Puback, 2);
  if (c.qos == 2) expected.emplace_back(PacketType::Pubrec, 2);
  expected.emplace_back(PacketType::Puback, 3);
  if (c.qos == 2) expected.emplace_back(PacketType::Pubcomp, 2);
  EXPECT_EQ(answers, expected);  // in the order the messages came, the skipped one included

  std::vector<std::string> handled;
  for (const auto& m : rec.messages) {
    handled.push_back(m.payload.size() > 10
                          ? m.payload.substr(0, 1) + "..." + m.payload.substr(m.payload.size() - 1)
                          : m.payload);
  }
  if (c.handled) {
    EXPECT_EQ(handled, (std::vector<std::string>{"before", "<...>", "after"}));
    ASSERT_EQ(rec.messages.size(), 3u);
    EXPECT_EQ(rec.messages[1].payload.size(), c.payload);
    loop.RunFor(1min);
    EXPECT_TRUE(rec.warnings.empty());
  } else {
    EXPECT_EQ(handled, (std::vector<std::string>{"before", "after"}));
    ASSERT_TRUE(loop.RunUntil([&] { return !rec.warnings.empty(); }));
    const std::size_t limit = c.maxIncoming ? c.maxIncoming : std::size_t{16} << 20;
    EXPECT_EQ(rec.warnings, std::vector<std::string>{fmt::format(
                                "skipped 1 incoming message larger than {} bytes (1 in all), the "
                                "last of {} bytes",
                                limit, 2 + 1 + (c.qos ? 2 : 0) + c.payload)});
  }
  EXPECT_EQ(drops, c.handled ? std::vector<IncomingDrop>{}
                             : std::vector<IncomingDrop>{IncomingDrop::TooLarge});
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(client->state(), State::Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargePacket,
    ::testing::Values(LargeCase{"TwoMiB", std::size_t{2} << 20, 1, 0, true},
                      // Remaining length exactly 16 MiB: topic, packet id and payload.
                      LargeCase{"AtTheLimit", (std::size_t{16} << 20) - 5, 1, 0, true},
                      LargeCase{"SeventeenMiBQos1", std::size_t{17} << 20, 1, 0, false},
                      LargeCase{"OverAShrunkLimitQos0", 5000, 0, 1000, false},
                      LargeCase{"OverAShrunkLimitQos2", 5000, 2, 1000, false}),
    [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

// ---- the store of QoS 1 messages ----

class SessionStore : public ClientWithBroker {
 protected:
  // Holds every reconnection attempt back until `holdAttempts` is cleared.
  void HoldReconnection() {
    rec.credentialsGate = [this]() -> asio::awaitable<void> {
      if (rec.credentialsCalls == 1) co_return;
      auto op = loop.Until([this] { return !holdAttempts; }, 1h);
      co_await std::move(op);
    };
  }

  // The session is lost (the broker closes it); runs until the client is reconnecting.
  void LoseTheSession() {
    ASSERT_TRUE(loop.RunUntil([&] { return broker.ClosedAt(0).has_value(); }));
    ASSERT_TRUE(loop.RunUntil([&] { return client->state() == State::Reconnecting; }));
  }

  bool holdAttempts = true;
};

TEST_F(SessionStore, MoreUnacknowledgedMessagesThanPacketIdsAllArriveAfterTheReconnection) {
  constexpr int kMessages = 70'000;
  HoldReconnection();
  std::vector<MqttFrame> window, rest;
  broker.Expect(Accepted().Close());
  broker.Expect(Accepted().Then([&](MqttPeer& peer) -> asio::awaitable<void> {
    // Every packet id is in use, and nothing more comes until acknowledgements do.
    auto windowOp = ReadFrames(peer, nullptr, 1s);
    window = co_await std::move(windowOp);
    std::string acks;
    for (const auto& f : window) acks += AckBytes(PacketType::Puback, PacketIdOf(f));
    auto ackOp = peer.Send(acks);
    co_await std::move(ackOp);
    auto restOp = ReadFrames(peer, nullptr, 1s);
    rest = co_await std::move(restOp);
  }));
  StartClient();
  LoseTheSession();
  for (int i = 0; i < kMessages; ++i) client->Publish("s", 1, false, std::to_string(i));
  holdAttempts = false;
  ASSERT_TRUE(RunScripts());
  EXPECT_EQ(window.size(), 65'535u);
  ASSERT_EQ(window.size() + rest.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    const MqttFrame& f = i < 65'535 ? window[i] : rest[i - 65'535];
    const auto p = ParsePublish(f);
    ASSERT_TRUE(p) << i;
    ASSERT_EQ(p->payload, std::to_string(i));
    ASSERT_FALSE(p->dup) << i;  // never sent before: no DUP
  }
  EXPECT_TRUE(rec.warnings.empty());
}

TEST_F(SessionStore, OverItsByteBoundDropsTheOldestAndSaysSoAtMostOncePerPeriod) {
  const std::size_t packetSize = PublishBytes("s", "m00", 1, 1).size();
  HoldReconnection();
  std::vector<std::string> before, after;
  std::vector<bool> dup;
  auto name = [](int i) { return fmt::format("m{:02}", i); };
  broker.Expect(Accepted()
                    .Do([&] {
                      for (int i = 0; i < 5; ++i) client->Publish("s", 1, false, name(i));
                    })
                    .Then([&](MqttPeer& peer) -> asio::awaitable<void> {  // sent, never acked
                      auto sentOp = ReadFrames(peer, nullptr, 1s);
                      const auto sent = co_await std::move(sentOp);
                      for (const auto& f : sent) before.push_back(ParsePublish(f)->payload);
                    })
                    .Close());
  broker.Expect(Accepted().Then([&](MqttPeer& peer) -> asio::awaitable<void> {
    auto readOp = ReadFrames(peer, nullptr, 1s);
    const auto resent = co_await std::move(readOp);
    for (const auto& f : resent) {
      after.push_back(ParsePublish(f)->payload);
      dup.push_back(ParsePublish(f)->dup);
    }
  }));
  StartClient([&](ClientOptions& o) { o.maxStoredBytes = 10 * packetSize; });
  LoseTheSession();
  for (int i = 5; i < 25; ++i) client->Publish("s", 1, false, name(i));
  holdAttempts = false;
  ASSERT_TRUE(RunScripts());
  EXPECT_EQ(before.size(), 5u);
  std::vector<std::string> newest;
  for (int i = 15; i < 25; ++i) newest.push_back(name(i));
  EXPECT_EQ(after, newest);  // the sent ones were the oldest and went first
  EXPECT_EQ(dup, std::vector<bool>(10, false));

  // One line at once, the rest of the drops in one more a minute later.
  ASSERT_TRUE(loop.RunUntil([&] { return InAll(rec.warnings, "session store") == 15; }, 2min))
      << ::testing::PrintToString(rec.warnings);
  EXPECT_EQ(rec.warnings.at(0),
            fmt::format("session store over {} bytes: dropped 1 unacknowledged message, the "
                        "oldest (1 in all)",
                        10 * packetSize));
  EXPECT_EQ(rec.warnings.size(), 2u);
  ExpectSpaced(rec.warningTimes, 60s);
}

}  // namespace
}  // namespace ahu::testing
