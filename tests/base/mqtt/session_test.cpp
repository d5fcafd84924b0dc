// A session that is up, against the scripted broker double: keep-alive, incoming messages
// and their acknowledgements, the QoS 1 store across reconnections, and Disconnect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "tests/base/mqtt/double_fixture.h"
#include "tests/base/mqtt/hex.h"

namespace ahu::mqtt::test {
namespace {

using codec::PacketType;

struct Received {
  std::string topic, payload;
  bool dup;
  uint16_t id;
};

Received Describe(const RawFrame& frame) {
  auto [topic, payload] = TopicAndPayload(frame);
  return {topic, payload, (frame.flags() & 0x08) != 0, PacketIdOf(frame)};
}

TEST_F(ClientWithDouble, PingsKeepTheSessionAndAnUnansweredPingLosesIt) {
  StartClient([](ClientOptions& o) { o.timings.keepAlive = 200ms; });
  Clock::time_point connacked, firstPing, secondPing, closed;
  bool reconnected = false;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    connacked = Clock::now();
    auto firstOp = peer->Read();
    auto first = co_await std::move(firstOp);
    if (!first || first->type() != PacketType::Pingreq) co_return;
    firstPing = Clock::now();
    const std::string pong("\xD0\x00", 2);
    auto pongOp = peer->Send(pong);
    co_await std::move(pongOp);
    auto secondOp = peer->Read();
    auto second = co_await std::move(secondOp);  // left unanswered
    if (!second || second->type() != PacketType::Pingreq) co_return;
    secondPing = Clock::now();
    auto closedOp = peer->WaitClosed();
    if (!co_await std::move(closedOp)) co_return;
    closed = Clock::now();
    auto againOp = AcceptSession();
    reconnected = (co_await std::move(againOp)) != nullptr;
  };
  ASSERT_TRUE(RunScript(script()));
  // The double sees each packet a little after the client queued it: some slack below.
  EXPECT_GE(firstPing - connacked, 200ms);
  EXPECT_LT(firstPing - connacked, 600ms);
  EXPECT_GE(secondPing - firstPing, 150ms);
  EXPECT_GE(closed - secondPing, 250ms);
  EXPECT_TRUE(reconnected);
  ASSERT_TRUE(RunUntil(io, [&] { return rec.connects == 2; }));
  EXPECT_EQ(rec.lost, (std::vector<std::string>{"no PINGRESP within 300 ms"}));
  EXPECT_EQ(connects.at(0).keepAlive, 1);  // 200 ms rounds up to a whole second
}

TEST_F(ClientWithDouble, MessagesOnAnyTopicReachTheHandlerAndAreAcknowledged) {
  StartClient();
  std::vector<RawFrame> answers;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    // The session never subscribed; the broker delivers to it anyway.
    const std::string burst = PublishBytes("c", "zero", 0) + PublishBytes("c/x", "one", 1, 7) +
                              PublishBytes("C", "two", 2, 8) + PublishBytes("c", "last", 1, 9);
    auto sendOp = peer->Send(burst);
    co_await std::move(sendOp);
    for (int i = 0; i < 3; ++i) {
      auto frameOp = NextFrame(*peer);
      auto frame = co_await std::move(frameOp);
      if (!frame) co_return;
      answers.push_back(*frame);
    }
    const std::string release = AckBytes(PacketType::Pubrel, 8);
    auto releaseOp = peer->Send(release);
    co_await std::move(releaseOp);
    auto completeOp = NextFrame(*peer);
    auto complete = co_await std::move(completeOp);
    if (complete) answers.push_back(*complete);
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(rec.messages.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"c", "zero"}, {"c/x", "one"}, {"C", "two"}, {"c", "last"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.messages[i].topic, expected[i].first);
    EXPECT_EQ(rec.messages[i].payload, expected[i].second);
  }
  ASSERT_EQ(answers.size(), 4u);
  // QoS 1: PUBACK; QoS 2: PUBREC after the handler, PUBCOMP for the broker's PUBREL.
  EXPECT_EQ(answers[0].type(), PacketType::Puback);
  EXPECT_EQ(PacketIdOf(answers[0]), 7);
  EXPECT_EQ(answers[1].type(), PacketType::Pubrec);
  EXPECT_EQ(PacketIdOf(answers[1]), 8);
  EXPECT_EQ(answers[2].type(), PacketType::Puback);
  EXPECT_EQ(PacketIdOf(answers[2]), 9);
  EXPECT_EQ(answers[3].type(), PacketType::Pubcomp);
  EXPECT_EQ(PacketIdOf(answers[3]), 8);
}

TEST_F(ClientWithDouble, AcknowledgementFollowsTheHandlerWhichRunsOneMessageAtATime) {
  int running = 0, maxRunning = 0, finished = 0;
  rec.handler = [&](const Message&) -> asio::awaitable<void> {
    maxRunning = std::max(maxRunning, ++running);
    auto op = Sleep(150ms);  // longer than the keep-alive below: pings must go on meanwhile
    co_await std::move(op);
    --running;
    ++finished;
  };
  StartClient([](ClientOptions& o) { o.timings.keepAlive = 100ms; });
  std::vector<uint16_t> acked;
  std::vector<int> finishedAtAck;
  int pings = 0;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    const std::string burst =
        PublishBytes("c", "1", 1, 1) + PublishBytes("c", "2", 1, 2) + PublishBytes("c", "3", 1, 3);
    auto sendOp = peer->Send(burst);
    co_await std::move(sendOp);
    while (acked.size() < 3) {
      auto frameOp = NextFrame(*peer, &pings);
      auto frame = co_await std::move(frameOp);
      if (!frame || frame->type() != PacketType::Puback) co_return;
      acked.push_back(PacketIdOf(*frame));
      finishedAtAck.push_back(finished);
    }
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_EQ(acked, (std::vector<uint16_t>{1, 2, 3}));
  // No acknowledgement went out before its own handler had returned.
  ASSERT_EQ(finishedAtAck.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_GE(finishedAtAck[i], i + 1);
  EXPECT_EQ(maxRunning, 1);
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(rec.messages.size(), 3u);
}

TEST_F(ClientWithDouble, AnExceptionFromAHandlerFailsThatMessageOnly) {
  struct NotAStdException {};
  rec.handler = [](const Message& m) -> asio::awaitable<void> {
    if (m.payload == "no memory") throw std::bad_alloc();
    if (m.payload == "bug") throw std::runtime_error("a bug in a handler");
    if (m.payload == "odd") throw NotAStdException{};
    co_return;
  };
  StartClient([](ClientOptions& o) { o.timings.warningEvery = 200ms; });
  std::vector<uint16_t> acked;
  std::unique_ptr<RawPeer> peer;  // kept open after the script: the checks below see no loss
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    const std::string burst = PublishBytes("c", "no memory", 1, 1) +
                              PublishBytes("c", "bug", 1, 2) + PublishBytes("c", "odd", 0) +
                              PublishBytes("c", "fine", 1, 3);
    auto sendOp = peer->Send(burst);
    co_await std::move(sendOp);
    while (acked.size() < 3) {
      auto frameOp = NextFrame(*peer);
      auto frame = co_await std::move(frameOp);
      if (!frame || frame->type() != PacketType::Puback) co_return;
      acked.push_back(PacketIdOf(*frame));
    }
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_EQ(acked, (std::vector<uint16_t>{1, 2, 3}));  // acknowledged as handled, in order
  EXPECT_EQ(rec.messages.size(), 4u);
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(client->state(), State::Connected);
  // The first failure at once; the two after it held back for the period, then together.
  ASSERT_TRUE(RunUntil(
      io, [&] { return rec.warnings.size() == 2; }, 1s));
  EXPECT_EQ(rec.warnings[0],
            "message handler failed 1 time (1 in all), the last with: std::bad_alloc");
  EXPECT_EQ(rec.warnings[1],
            "message handler failed 2 times (3 in all), the last with: an exception that is not "
            "a std::exception");
  EXPECT_GE(rec.warningTimes[1] - rec.warningTimes[0], 190ms);
}

TEST_F(ClientWithDouble, UnacknowledgedMessagesGoOutAgainAfterReconnectionInOrder) {
  StartClient();
  std::vector<Received> firstRound, secondRound;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto upOp = Sleep(20ms);  // CONNACK read: the client is connected
    co_await std::move(upOp);
    client->Publish("s", 1, false, "m1");
    client->Publish("s", 1, false, "m2");
    for (int i = 0; i < 2; ++i) {
      auto frameOp = NextFrame(*peer);
      auto frame = co_await std::move(frameOp);
      if (!frame) co_return;
      firstRound.push_back(Describe(*frame));
    }
    const std::string ack = AckBytes(PacketType::Puback, firstRound[0].id);  // m1 only
    auto ackOp = peer->Send(ack);
    co_await std::move(ackOp);
    auto settleOp = Sleep(20ms);
    co_await std::move(settleOp);
    peer->Close();
    auto lostOp = Sleep(20ms);
    co_await std::move(lostOp);
    // Reconnecting now (the next attempt is held back by the credentials gate below).
    client->Publish("s", 1, false, "m3");
    client->Publish("s", 0, false, "qos0 while reconnecting");
    rec.credentialsGate = {};
    auto againOp = AcceptSession();
    auto again = co_await std::move(againOp);
    if (!again) co_return;
    for (;;) {
      auto frameOp = NextFrame(*again, nullptr, 300ms);
      auto frame = co_await std::move(frameOp);
      if (!frame) break;
      secondRound.push_back(Describe(*frame));
    }
  };
  // Hold the reconnection until the script has published while reconnecting.
  bool holdSecondAttempt = true;
  rec.credentialsGate = [&]() -> asio::awaitable<void> {
    while (holdSecondAttempt && rec.credentialsCalls > 1 && rec.credentialsGate) {
      auto op = Sleep(5ms);
      co_await std::move(op);
    }
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(firstRound.size(), 2u);
  EXPECT_EQ(firstRound[0].payload, "m1");
  EXPECT_FALSE(firstRound[0].dup);
  EXPECT_EQ(firstRound[1].payload, "m2");
  ASSERT_EQ(secondRound.size(), 2u);
  EXPECT_EQ(secondRound[0].payload, "m2");
  EXPECT_TRUE(secondRound[0].dup);  // went out before: a redelivery
  EXPECT_EQ(secondRound[0].id, firstRound[1].id);
  EXPECT_EQ(secondRound[1].payload, "m3");
  EXPECT_FALSE(secondRound[1].dup);  // published while reconnecting: first delivery
  EXPECT_EQ(rec.lost.size(), 1u);
}

TEST_F(ClientWithDouble, PublicationsThatCannotGoOutAreDropped) {
  client = Client::Create(io, RecordingOptions(broker.Port(), rec));
  client->Publish("s", 1, false, "before Start");  // no session to keep it for
  client->Start();
  std::vector<Received> received;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto upOp = Sleep(20ms);
    co_await std::move(upOp);
    // A broker closes the connection on these; stored, they would close every later one.
    client->Publish("", 1, false, "empty topic");
    client->Publish("s/#", 1, false, "wildcard");
    client->Publish("s/+/x", 1, false, "wildcard");
    client->Publish(std::string(70'000, 's'), 1, false, "topic too long");
    client->Publish("s", 2, true, "qos 2 goes as 1");
    for (;;) {
      auto frameOp = NextFrame(*peer, nullptr, 300ms);
      auto frame = co_await std::move(frameOp);
      if (!frame) break;
      received.push_back(Describe(*frame));
      EXPECT_EQ((frame->flags() >> 1) & 3, 1);
      EXPECT_TRUE(frame->flags() & 0x01);  // retained as asked
    }
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "qos 2 goes as 1");
}

TEST_F(ClientWithDouble, ManyPublicationsArriveInOrderAndAcknowledgedOnesAreNotResent) {
  StartClient();
  std::vector<std::string> payloads;
  std::vector<uint16_t> ids;
  int resent = 0;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto upOp = Sleep(20ms);
    co_await std::move(upOp);
    for (int i = 0; i < 2000; ++i) client->Publish("s", 1, false, std::to_string(i));
    std::string acks;
    while (payloads.size() < 2000) {
      auto frameOp = NextFrame(*peer);
      auto frame = co_await std::move(frameOp);
      if (!frame) co_return;
      payloads.push_back(Describe(*frame).payload);
      ids.push_back(PacketIdOf(*frame));
      acks += AckBytes(PacketType::Puback, ids.back());
    }
    auto ackOp = peer->Send(acks);
    co_await std::move(ackOp);
    auto settleOp = Sleep(50ms);
    co_await std::move(settleOp);
    peer->Close();
    auto againOp = AcceptSession();
    auto again = co_await std::move(againOp);
    if (!again) co_return;
    for (;;) {
      auto frameOp = NextFrame(*again, nullptr, 200ms);
      if (!co_await std::move(frameOp)) break;
      ++resent;
    }
  };
  ASSERT_TRUE(RunScript(script(), 10s));
  ASSERT_EQ(payloads.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(payloads[i], std::to_string(i));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(resent, 0);
}

TEST_F(ClientWithDouble, OnConnectRunsOnItsOwnTaskAndMayPublish) {
  StartClient([this](ClientOptions& o) {
    o.onConnect = [this] {
      ++rec.connects;
      client->Publish("s", 1, false, "hello");
    };
  });
  std::optional<Received> first;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto frameOp = NextFrame(*peer);
    auto frame = co_await std::move(frameOp);
    if (frame) first = Describe(*frame);
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "hello");
}

TEST_F(ClientWithDouble, DisconnectWithTheSessionUpSendsDisconnectAndCloses) {
  StartClient();
  bool sawDisconnect = false, closed = false;
  std::chrono::milliseconds took{};
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto upOp = Sleep(20ms);
    co_await std::move(upOp);
    const auto start = Clock::now();
    auto disconnected = Spawn(io, client->Disconnect());
    auto frameOp = NextFrame(*peer);
    auto frame = co_await std::move(frameOp);
    sawDisconnect = frame && frame->type() == PacketType::Disconnect;
    auto closedOp = peer->WaitClosed();
    closed = co_await std::move(closedOp);
    while (!*disconnected) {
      auto op = Sleep(1ms);
      co_await std::move(op);
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_TRUE(sawDisconnect);
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(client->state(), State::Disconnected);
  RunFor(io, 100ms);
  EXPECT_TRUE(rec.lost.empty());  // not reported for a disconnect of our own
  EXPECT_EQ(rec.credentialsCalls, 1);
}

TEST_F(ClientWithDouble, DisconnectWhileReconnectingEndsTheAttempts) {
  StartClient();
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    broker.Close();  // from now on every attempt is refused
    peer->Close();
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_TRUE(RunUntil(io, [&] { return rec.credentialsCalls >= 3; }));
  EXPECT_EQ(client->state(), State::Reconnecting);
  client->Publish("s", 1, false, "stored, then dropped with the client");
  EXPECT_LT(Disconnect(), 100ms);
  const int calls = rec.credentialsCalls;
  RunFor(io, 3 * FastTimings().retryMax);
  EXPECT_EQ(rec.credentialsCalls, calls);
  EXPECT_EQ(rec.lost.size(), 1u);
  EXPECT_TRUE(rec.attemptFailures.empty());  // reported only before the first connection
}

TEST_F(ClientWithDouble, DisconnectEndsAHandlerThatIsStillRunning) {
  bool sleptFully = true;
  rec.handler = [&](const Message&) -> asio::awaitable<void> {
    auto op = Sleep(5s);
    sleptFully = co_await std::move(op);
  };
  StartClient();
  std::vector<RawFrame> after;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    const std::string publish = PublishBytes("c", "slow", 1, 5);
    auto sendOp = peer->Send(publish);
    co_await std::move(sendOp);
    auto waitOp = Sleep(50ms);
    co_await std::move(waitOp);
    auto disconnectOp = client->Disconnect();
    co_await std::move(disconnectOp);
    for (;;) {
      auto frameOp = NextFrame(*peer, nullptr, 200ms);
      auto frame = co_await std::move(frameOp);
      if (!frame) break;
      after.push_back(*frame);
    }
  };
  const auto start = Clock::now();
  ASSERT_TRUE(RunScript(script()));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(rec.messages.size(), 1u);
  EXPECT_FALSE(sleptFully);     // cancelled by Disconnect
  ASSERT_EQ(after.size(), 1u);  // the DISCONNECT, and no PUBACK for the cut-off handler
  EXPECT_EQ(after[0].type(), PacketType::Disconnect);
}

struct BrokerFault {
  const char* name;
  std::string bytes;
  std::size_t maxIncoming;
  const char* error;
};

void PrintTo(const BrokerFault& c, std::ostream* os) { *os << c.name; }

class BrokerFaults : public ClientWithDouble, public testing::WithParamInterface<BrokerFault> {};

TEST_P(BrokerFaults, LoseTheConnectionAndReconnect) {
  StartClient([](ClientOptions& o) { o.maxIncomingPacket = GetParam().maxIncoming; });
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    const std::string bytes = GetParam().bytes;
    if (bytes.empty()) {
      peer->Close();
    } else {
      auto sendOp = peer->Send(bytes);
      co_await std::move(sendOp);
    }
    auto againOp = AcceptSession();
    co_await std::move(againOp);
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_TRUE(RunUntil(io, [&] { return rec.connects == 2; }));
  EXPECT_EQ(rec.lost, (std::vector<std::string>{GetParam().error})) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerFaults,
    testing::Values(BrokerFault{"five length bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6),
                                1 << 20, "malformed packet from the broker"},
                    BrokerFault{"QoS 3", std::string("\x36\x03\x00\x01", 4) + "c", 1 << 20,
                                "malformed packet from the broker"},
                    // A PUBLISH that large is skipped; nothing else may be that large.
                    BrokerFault{"over the size limit", Hex("90 64") + std::string(100, 'x'), 64,
                                "packet from the broker larger than 64 bytes"},
                    BrokerFault{"closed", "", 1 << 20, "connection closed by the broker"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ClientWithDouble, PacketsAClientDoesNotUseAreIgnored) {
  StartClient();
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    // SUBACK, UNSUBACK, PUBREC and a second CONNACK, then a message.
    const std::string noise =
        std::string("\x90\x03\x00\x01\x00\xB0\x02\x00\x01\x50\x02\x00\x01", 13) + ConnackBytes(0) +
        PublishBytes("c", "after", 0);
    auto sendOp = peer->Send(noise);
    co_await std::move(sendOp);
    auto waitOp = Sleep(100ms);
    co_await std::move(waitOp);
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].payload, "after");
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(client->state(), State::Connected);
}

}  // namespace
}  // namespace ahu::mqtt::test
