// A session that is up, against the scripted broker, with the production durations on
// simulated time: keep-alive (a ping after 30 s of silence, lost after 10 s without an
// answer), incoming messages and their acknowledgements, the QoS 1 store across
// reconnections, and Disconnect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "tests/base/mqtt/client_fixture.h"

namespace ahu::testing {
namespace {

struct Received {
  std::string topic, payload;
  bool dup;
  uint16_t id;
};

Received Describe(const MqttFrame& frame) {
  const auto p = ParsePublish(frame);
  return p ? Received{p->topic, p->payload, p->dup, p->packetId} : Received{};
}

// The times at which connection `n` received packets of `type`.
std::vector<Clock::time_point> TimesOf(const ScriptedBroker& broker, int n, PacketType type) {
  std::vector<Clock::time_point> times;
  for (const auto& e : broker.Received(n)) {
    if (e.frame.type() == type) times.push_back(e.at);
  }
  return times;
}

TEST_F(ClientWithBroker, PingsKeepTheSessionAndAnUnansweredPingLosesIt) {
  // The first ping answered, the second not.
  broker.Expect(Accepted()
                    .Expect(PacketType::Pingreq)
                    .Reply(PingrespBytes())
                    .Expect(PacketType::Pingreq)
                    .ExpectClosed());
  broker.Expect(Accept());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 2; }, 5min));
  const auto connacked = broker.ConnectTimes().at(0);
  // A ping once 30 s have passed without a packet either way, checked every 5 s; the
  // unanswered one loses the session at the first check 10 s after it.
  EXPECT_EQ(TimesOf(broker, 0, PacketType::Pingreq),
            (std::vector<Clock::time_point>{connacked + 30s, connacked + 60s}));
  ASSERT_TRUE(broker.ClosedAt(0));
  EXPECT_EQ(*broker.ClosedAt(0) - connacked, 70s);
  // The session stayed up long enough: the next attempt goes at once.
  EXPECT_EQ(broker.ConnectTimes().at(1) - connacked, 70s);
  EXPECT_EQ(rec.lost, (std::vector<std::string>{"no PINGRESP within 10000 ms"}));
  EXPECT_EQ(broker.Connects().at(0).keepAlive, 30);
}

TEST_F(ClientWithBroker, MessagesOnAnyTopicReachTheHandlerAndAreAcknowledged) {
  std::vector<MqttFrame> answers;
  const auto answer = [&](const MqttFrame& f) { answers.push_back(f); };
  // The session never subscribed; the broker delivers to it anyway.
  broker.Expect(Accepted()
                    .Reply(PublishBytes("c", "zero", 0) + PublishBytes("c/x", "one", 1, 7) +
                           PublishBytes("C", "two", 2, 8) + PublishBytes("c", "last", 1, 9))
                    .Expect(PacketType::Puback, answer)
                    .Expect(PacketType::Pubrec, answer)
                    .Expect(PacketType::Puback, answer)
                    .Reply(AckBytes(PacketType::Pubrel, 8))
                    .Expect(PacketType::Pubcomp, answer));
  StartClient();
  ASSERT_TRUE(RunScripts());
  ASSERT_EQ(rec.messages.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"c", "zero"}, {"c/x", "one"}, {"C", "two"}, {"c", "last"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.messages[i].topic, expected[i].first);
    EXPECT_EQ(rec.messages[i].payload, expected[i].second);
  }
  // QoS 1: PUBACK; QoS 2: PUBREC after the handler, PUBCOMP for the broker's PUBREL.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(PacketIdOf(answers[0]), 7);
  EXPECT_EQ(PacketIdOf(answers[1]), 8);
  EXPECT_EQ(PacketIdOf(answers[2]), 9);
  EXPECT_EQ(PacketIdOf(answers[3]), 8);
}

TEST_F(ClientWithBroker, AcknowledgementFollowsTheHandlerWhichRunsOneMessageAtATime) {
  int running = 0, maxRunning = 0, finished = 0;
  rec.handler = [&](const Message&) -> asio::awaitable<void> {
    maxRunning = std::max(maxRunning, ++running);
    auto op = Sleep(40s);  // longer than the keep-alive: pings must go on meanwhile
    co_await std::move(op);
    --running;
    ++finished;
  };
  std::vector<uint16_t> acked;
  std::vector<int> finishedAtAck;
  const auto ack = [&](const MqttFrame& f) {
    acked.push_back(PacketIdOf(f));
    finishedAtAck.push_back(finished);
  };
  broker.Expect(Accepted()
                    .Reply(PublishBytes("c", "1", 1, 1) + PublishBytes("c", "2", 1, 2) +
                           PublishBytes("c", "3", 1, 3))
                    .Expect(PacketType::Puback, ack)
                    .Expect(PacketType::Puback, ack)
                    .Expect(PacketType::Puback, ack));
  StartClient();
  ASSERT_TRUE(RunScripts());
  loop.RunFor(1s);
  EXPECT_EQ(acked, (std::vector<uint16_t>{1, 2, 3}));
  // No acknowledgement went out before its own handler had returned: each at the end of
  // its own 40 s.
  EXPECT_EQ(finishedAtAck, (std::vector<int>{1, 2, 3}));
  const auto start = broker.ConnectTimes().at(0);
  EXPECT_EQ(TimesOf(broker, 0, PacketType::Puback),
            (std::vector<Clock::time_point>{start + 40s, start + 80s, start + 120s}));
  EXPECT_EQ(maxRunning, 1);
  // Pings at 30, 60, 90 and 120 s, 30 s after each answer: the acknowledgements going
  // out do not put them off, since nothing came in.
  EXPECT_EQ(TimesOf(broker, 0, PacketType::Pingreq),
            (std::vector<Clock::time_point>{start + 30s, start + 60s, start + 90s, start + 120s}));
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(rec.messages.size(), 3u);
}

TEST_F(ClientWithBroker, AnExceptionFromAHandlerFailsThatMessageOnly) {
  struct NotAStdException {};
  rec.handler = [](const Message& m) -> asio::awaitable<void> {
    if (m.payload == "no memory") throw std::bad_alloc();
    if (m.payload == "bug") throw std::runtime_error("a bug in a handler");
    if (m.payload == "odd") throw NotAStdException{};
    co_return;
  };
  std::vector<uint16_t> acked;
  const auto ack = [&](const MqttFrame& f) { acked.push_back(PacketIdOf(f)); };
  broker.Expect(Accepted()
                    .Reply(PublishBytes("c", "no memory", 1, 1) + PublishBytes("c", "bug", 1, 2) +
                           PublishBytes("c", "odd", 0) + PublishBytes("c", "fine", 1, 3))
                    .Expect(PacketType::Puback, ack)
                    .Expect(PacketType::Puback, ack)
                    .Expect(PacketType::Puback, ack));  // then kept open: no loss below
  StartClient();
  ASSERT_TRUE(RunScripts());
  EXPECT_EQ(acked, (std::vector<uint16_t>{1, 2, 3}));  // acknowledged as handled, in order
  EXPECT_EQ(rec.messages.size(), 4u);
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(client->state(), State::Connected);
  // The first failure at once; the two after it held back for the period, then together.
  ASSERT_TRUE(loop.RunUntil([&] { return rec.warnings.size() == 2; }));
  EXPECT_EQ(rec.warnings[0],
            "message handler failed 1 time (1 in all), the last with: std::bad_alloc");
  EXPECT_EQ(rec.warnings[1],
            "message handler failed 2 times (3 in all), the last with: an exception that is not "
            "a std::exception");
  EXPECT_EQ(rec.warningTimes[1] - rec.warningTimes[0], 1s);
}

TEST_F(ClientWithBroker, UnacknowledgedMessagesGoOutAgainAfterReconnectionInOrder) {
  // Holds every reconnection attempt until the test has published while reconnecting.
  bool holdAttempts = true;
  rec.credentialsGate = [&]() -> asio::awaitable<void> {
    if (rec.credentialsCalls == 1) co_return;
    auto op = loop.Until([&] { return !holdAttempts; }, 1h);
    co_await std::move(op);
  };
  std::vector<Received> firstRound, secondRound;
  const auto first = [&](const MqttFrame& f) { firstRound.push_back(Describe(f)); };
  const auto second = [&](const MqttFrame& f) { secondRound.push_back(Describe(f)); };
  broker.Expect(Accepted()
                    .Do([&] {
                      client->Publish("s", 1, false, "m1");
                      client->Publish("s", 1, false, "m2");
                    })
                    .Expect(PacketType::Publish, first)
                    .Expect(PacketType::Publish, first)
                    .Then([&](MqttPeer& peer) -> asio::awaitable<void> {
                      auto op = peer.Send(AckBytes(PacketType::Puback, firstRound[0].id));
                      co_await std::move(op);  // m1 only
                    })
                    .Wait(1s)
                    .Close());
  broker.Expect(Accepted().Expect(PacketType::Publish, second).Expect(PacketType::Publish, second));
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return client->state() == State::Reconnecting; }));
  client->Publish("s", 1, false, "m3");
  client->Publish("s", 0, false, "qos0 while reconnecting");
  holdAttempts = false;
  ASSERT_TRUE(RunScripts());
  loop.RunFor(1min);
  ASSERT_EQ(firstRound.size(), 2u);
  EXPECT_EQ(firstRound[0].payload, "m1");
  EXPECT_FALSE(firstRound[0].dup);
  EXPECT_EQ(firstRound[1].payload, "m2");
  ASSERT_EQ(secondRound.size(), 2u);
  EXPECT_EQ(secondRound[0].payload, "m2");
  EXPECT_TRUE(secondRound[0].dup);  // went out before: a redelivery
  EXPECT_EQ(secondRound[0].id, firstRound[1].id);
  EXPECT_EQ(secondRound[1].payload, "m3");
  EXPECT_FALSE(secondRound[1].dup);                 // published while reconnecting: first delivery
  EXPECT_EQ(broker.Count(PacketType::Publish), 4);  // nothing more, QoS 0 dropped
  EXPECT_EQ(rec.lost.size(), 1u);
}

TEST_F(ClientWithBroker, PublicationsThatCannotGoOutAreDropped) {
  client = Client::Create(io, RecordingOptions(broker.Port(), rec));
  client->Publish("s", 1, false, "before Start");  // no session to keep it for
  broker.Expect(Accepted().Do([&] {
    // A broker closes the connection on these; stored, they would close every later one.
    client->Publish("", 1, false, "empty topic");
    client->Publish("s/#", 1, false, "wildcard");
    client->Publish("s/+/x", 1, false, "wildcard");
    client->Publish(std::string(70'000, 's'), 1, false, "topic too long");
    client->Publish("s", 2, true, "qos 2 goes as 1");
  }));
  client->Start();
  ASSERT_TRUE(RunScripts());
  loop.RunFor(1min);
  const auto publishes = broker.Publishes();
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].payload, "qos 2 goes as 1");
  EXPECT_EQ(publishes[0].qos, 1);
  EXPECT_TRUE(publishes[0].retain);  // retained as asked
}

TEST_F(ClientWithBroker, ManyPublicationsArriveInOrderAndAcknowledgedOnesAreNotResent) {
  std::vector<std::string> payloads;
  std::vector<uint16_t> ids;
  broker.Expect(Accepted()
                    .Do([&] {
                      for (int i = 0; i < 2000; ++i)
                        client->Publish("s", 1, false, std::to_string(i));
                    })
                    .Then([&](MqttPeer& peer) -> asio::awaitable<void> {
                      std::string acks;
                      while (payloads.size() < 2000) {
                        auto frameOp = NextFrame(peer);
                        auto frame = co_await std::move(frameOp);
                        if (!frame) co_return;
                        payloads.push_back(Describe(*frame).payload);
                        ids.push_back(PacketIdOf(*frame));
                        acks += AckBytes(PacketType::Puback, ids.back());
                      }
                      auto ackOp = peer.Send(acks);
                      co_await std::move(ackOp);
                    })
                    .Wait(1s)
                    .Close());
  broker.Expect(Accepted());
  StartClient();
  ASSERT_TRUE(RunScripts());
  loop.RunFor(1min);
  ASSERT_EQ(payloads.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(payloads[i], std::to_string(i));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_TRUE(TimesOf(broker, 1, PacketType::Publish).empty());  // nothing resent
}

TEST_F(ClientWithBroker, OnConnectRunsOnItsOwnTaskAndMayPublish) {
  broker.Expect(Accept());
  StartClient([this](ClientOptions& o) {
    o.onConnect = [this] {
      ++rec.connects;
      client->Publish("s", 1, false, "hello");
    };
  });
  ASSERT_TRUE(loop.RunUntil([&] { return !broker.Publishes().empty(); }));
  EXPECT_EQ(broker.Publishes()[0].payload, "hello");
}

TEST_F(ClientWithBroker, DisconnectWithTheSessionUpSendsDisconnectAndCloses) {
  broker.Expect(Accepted().Expect(PacketType::Disconnect).ExpectClosed());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  EXPECT_EQ(Disconnect(), 0s);  // the DISCONNECT goes out at once, well within its grace
  ASSERT_TRUE(RunScripts());
  EXPECT_EQ(broker.Disconnects(), 1);
  EXPECT_TRUE(broker.ClosedAt(0));
  EXPECT_EQ(client->state(), State::Disconnected);
  loop.RunFor(1min);
  EXPECT_TRUE(rec.lost.empty());  // not reported for a disconnect of our own
  EXPECT_EQ(rec.credentialsCalls, 1);
}

TEST_F(ClientWithBroker, DisconnectWhileReconnectingEndsTheAttempts) {
  // From the loss on, every attempt is refused.
  broker.Expect(Accepted().Do([&] { broker.StopListening(); }).Close());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.credentialsCalls >= 3; }));
  EXPECT_EQ(client->state(), State::Reconnecting);
  client->Publish("s", 1, false, "stored, then dropped with the client");
  EXPECT_EQ(Disconnect(), 0s);
  const int calls = rec.credentialsCalls;
  loop.RunFor(3 * Timings{}.retryMax);
  EXPECT_EQ(rec.credentialsCalls, calls);
  EXPECT_EQ(rec.lost.size(), 1u);
  EXPECT_TRUE(rec.attemptFailures.empty());  // reported only before the first connection
}

TEST_F(ClientWithBroker, DisconnectEndsAHandlerThatIsStillRunning) {
  bool sleptFully = true;
  rec.handler = [&](const Message&) -> asio::awaitable<void> {
    auto op = Sleep(1h);
    sleptFully = co_await std::move(op);
  };
  std::shared_ptr<bool> disconnected;
  broker.Expect(Accepted()
                    .Reply(PublishBytes("c", "slow", 1, 5))
                    .Wait(1s)
                    .Do([&] { disconnected = loop.Spawn(client->Disconnect()); })
                    .Expect(PacketType::Disconnect)
                    .ExpectClosed());
  StartClient();
  ASSERT_TRUE(RunScripts());
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ(*broker.ClosedAt(0) - broker.ConnectTimes().at(0), 1s);  // at once
  EXPECT_EQ(rec.messages.size(), 1u);
  EXPECT_FALSE(sleptFully);  // cancelled by Disconnect
  // The DISCONNECT, and no PUBACK for the cut-off handler.
  EXPECT_EQ(broker.Count(PacketType::Puback), 0);
  EXPECT_EQ(broker.Received(0).size(), 2u);
}

struct BrokerFault {
  const char* name;
  std::string bytes;  // empty: the broker closes the connection
  std::size_t maxIncoming;
  const char* error;
};

void PrintTo(const BrokerFault& c, std::ostream* os) { *os << c.name; }

class BrokerFaults : public ClientWithBroker, public ::testing::WithParamInterface<BrokerFault> {};

TEST_P(BrokerFaults, LoseTheConnectionAndReconnect) {
  const BrokerFault& c = GetParam();
  broker.Expect(c.bytes.empty() ? Accepted().Close() : Accepted().Reply(c.bytes));
  broker.Expect(Accept());
  StartClient([&](ClientOptions& o) { o.maxIncomingPacket = c.maxIncoming; });
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 2; }));
  EXPECT_EQ(rec.lost, (std::vector<std::string>{c.error})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerFaults,
    ::testing::Values(BrokerFault{"five length bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6),
                                  1 << 20, "malformed packet from the broker"},
                      BrokerFault{"QoS 3", std::string("\x36\x03\x00\x01", 4) + "c", 1 << 20,
                                  "malformed packet from the broker"},
                      // A PUBLISH that large is skipped; nothing else may be that large.
                      BrokerFault{"over the size limit", FromHex("90 64") + std::string(100, 'x'),
                                  64, "packet from the broker larger than 64 bytes"},
                      BrokerFault{"closed", "", 1 << 20, "connection closed by the broker"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ClientWithBroker, PacketsAClientDoesNotUseAreIgnored) {
  // SUBACK, UNSUBACK, PUBREC and a second CONNACK, then a message.
  broker.Expect(
      Accepted().Reply(std::string("\x90\x03\x00\x01\x00\xB0\x02\x00\x01\x50\x02\x00\x01", 13) +
                       ConnackBytes(0) + PublishBytes("c", "after", 0)));
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.messages.empty(); }));
  loop.RunFor(1min);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].payload, "after");
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(client->state(), State::Connected);
}

}  // namespace
}  // namespace ahu::testing
