// Connection attempts against the scripted broker double: the one-time MQTT 3.1
// fallback, refusals, time limits, and the waits between attempts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/base/mqtt/double_fixture.h"

namespace ahu::mqtt::test {
namespace {

using testing::HasSubstr;

TEST_F(ClientWithDouble, ConnectCarriesIdentityCredentialsAndKeepAlive) {
  rec.credentials = {"ff", ""};  // an empty password is left out
  StartClient();
  auto script = [&]() -> asio::awaitable<void> {
    auto op = AcceptSession();
    auto peer = co_await std::move(op);
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].protocolName, "MQTT");
  EXPECT_EQ(connects[0].level, 4);
  EXPECT_EQ(connects[0].clientId, "ff");
  EXPECT_EQ(connects[0].username, "ff");
  EXPECT_EQ(connects[0].password, std::nullopt);
  EXPECT_TRUE(connects[0].cleanSession());
  EXPECT_EQ(connects[0].keepAlive, 1);
  EXPECT_EQ(credentialsAtConnect[0], 1);  // asked before the attempt
  EXPECT_TRUE(RunUntil(io, [&] { return rec.connects == 1; }));
  EXPECT_EQ(client->state(), State::Connected);
}

TEST_F(ClientWithDouble, RefusedMqtt311IsOfferedMqtt31OnceAndKeepsIt) {
  StartClient();
  auto script = [&]() -> asio::awaitable<void> {
    auto firstOp = AcceptConnect();
    auto first = co_await std::move(firstOp);
    if (!first) co_return;
    const std::string refusal = ConnackBytes(1);  // unacceptable protocol version
    auto refuseOp = first->Send(refusal);
    co_await std::move(refuseOp);
    auto secondOp = AcceptSession();
    auto second = co_await std::move(secondOp);
    if (!second) co_return;
    second->Close();  // the session drops: the reconnection must use 3.1 straight away
    auto thirdOp = AcceptSession();
    auto third = co_await std::move(thirdOp);
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_EQ(connects[0].protocolName, "MQTT");
  EXPECT_EQ(connects[0].level, 4);
  for (int i : {1, 2}) {
    EXPECT_EQ(connects[i].protocolName, "MQIsdp");
    EXPECT_EQ(connects[i].level, 3);
    EXPECT_EQ(connects[i].clientId, "ff");
    EXPECT_EQ(connects[i].username, "ff");
    EXPECT_EQ(connects[i].password, "0a1b");
    EXPECT_EQ(connects[i].flags, connects[0].flags);
  }
  // The fallback reuses the attempt's credentials; the reconnection asks again.
  EXPECT_EQ(credentialsAtConnect, (std::vector<int>{1, 1, 2}));
  EXPECT_TRUE(RunUntil(io, [&] { return rec.connects == 2; }));
  EXPECT_TRUE(rec.attemptFailures.empty());
  EXPECT_EQ(rec.lost.size(), 1u);
}

// How the double answers the first CONNECT of an attempt, none of which accepts it.
enum class NoAccept { RefusalCode, CloseWithoutConnack, OtherPacket, MalformedConnack };

const char* NameOf(NoAccept answer) {
  switch (answer) {
    case NoAccept::RefusalCode:
      return "RefusalCode";
    case NoAccept::CloseWithoutConnack:
      return "CloseWithoutConnack";
    case NoAccept::OtherPacket:
      return "OtherPacket";
    case NoAccept::MalformedConnack:
      return "MalformedConnack";
  }
  return "Unknown";
}

void PrintTo(NoAccept answer, std::ostream* os) { *os << NameOf(answer); }

class FallbackAfter : public ClientWithDouble, public testing::WithParamInterface<NoAccept> {};

TEST_P(FallbackAfter, FailedAttemptIsReportedAndRetriedAfterTheWait) {
  // A wait long enough to tell from the time the double takes to notice the close.
  StartClient([](ClientOptions& o) { o.timings.retryFirst = 200ms; });
  Clock::time_point secondRefused{}, nextAttempt{};
  auto answer = [&](RawPeer& peer) -> asio::awaitable<void> {
    std::string bytes;
    switch (GetParam()) {
      case NoAccept::RefusalCode:
        bytes = ConnackBytes(5);
        break;
      case NoAccept::CloseWithoutConnack:
        peer.Close();
        co_return;
      case NoAccept::OtherPacket:
        bytes = std::string("\xD0\x00", 2);
        break;  // PINGRESP
      case NoAccept::MalformedConnack:
        bytes = std::string("\x20\x01\x00", 3);
        break;
    }
    auto op = peer.Send(bytes);
    co_await std::move(op);
  };
  auto script = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto acceptOp = AcceptConnect();
      auto peer = co_await std::move(acceptOp);
      if (!peer) co_return;
      auto answerOp = answer(*peer);
      co_await std::move(answerOp);
      auto closedOp = peer->WaitClosed();
      co_await std::move(closedOp);  // the client gives the connection up
    }
    secondRefused = Clock::now();
    auto acceptOp = AcceptConnect();
    auto peer = co_await std::move(acceptOp);
    nextAttempt = Clock::now();
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_EQ(connects[0].level, 4);
  EXPECT_EQ(connects[1].level, 3);
  EXPECT_EQ(connects[1].protocolName, "MQIsdp");
  EXPECT_EQ(connects[2].level, 4);  // nothing was accepted: the next attempt starts over
  EXPECT_EQ(credentialsAtConnect, (std::vector<int>{1, 1, 2}));
  ASSERT_EQ(rec.attemptFailures.size(), 1u);
  if (GetParam() == NoAccept::RefusalCode) {
    EXPECT_EQ(rec.attemptFailures[0], "connection refused: not authorized");
  }
  EXPECT_GE(nextAttempt - secondRefused, 150ms);
  EXPECT_EQ(rec.connects, 0);
  EXPECT_EQ(client->state(), State::Connecting);
}

INSTANTIATE_TEST_SUITE_P(Answers, FallbackAfter,
                         testing::Values(NoAccept::RefusalCode, NoAccept::CloseWithoutConnack,
                                         NoAccept::OtherPacket, NoAccept::MalformedConnack),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

TEST_F(ClientWithDouble, SilentBrokerRunsIntoTheConnackTimeOnBothVersions) {
  StartClient();
  std::vector<Clock::duration> heldFor;
  auto script = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto acceptOp = AcceptConnect();
      auto peer = co_await std::move(acceptOp);
      if (!peer) co_return;
      const auto start = Clock::now();
      auto closedOp = peer->WaitClosed();
      if (co_await std::move(closedOp)) heldFor.push_back(Clock::now() - start);
    }
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(heldFor.size(), 2u);
  // Measured from when the double read the CONNECT, a little after the limit started.
  for (auto held : heldFor) EXPECT_GE(held, FastTimings().connackTimeout - 50ms);
  EXPECT_EQ(connects[1].level, 3);
  ASSERT_TRUE(RunUntil(io, [&] { return !rec.attemptFailures.empty(); }));
  EXPECT_EQ(rec.attemptFailures[0], "no CONNACK within 300 ms");
}

TEST_F(ClientWithDouble, FailedFirstConnectionIsRetriedWithTheReconnectionWaits) {
  // Nothing listens on the port at first: every attempt is refused by the system.
  const uint16_t port = FreePort();
  StartClient({}, port);
  ASSERT_TRUE(RunUntil(io, [&] { return rec.attemptFailures.size() >= 4; }));
  EXPECT_EQ(client->state(), State::Connecting);
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("connect 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("refused"));
  // Waits before the attempts: 0, then 50, 100, 200, 200 ms (each gap holds the attempt too).
  const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms};
  ASSERT_GE(rec.credentialsTimes.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(rec.credentialsTimes[i + 1] - rec.credentialsTimes[i], waits[i] - 5ms);
  }

  BrokerDouble late(io.get_executor(), port);
  auto script = [&]() -> asio::awaitable<void> {
    auto acceptOp = late.Accept();
    auto peer = co_await std::move(acceptOp);
    if (!peer) co_return;
    auto readOp = peer->Read();
    co_await std::move(readOp);
    const std::string connack = ConnackBytes(0);
    auto sendOp = peer->Send(connack);
    co_await std::move(sendOp);
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_TRUE(RunUntil(io, [&] { return rec.connects == 1; }));
  EXPECT_EQ(client->state(), State::Connected);
  EXPECT_EQ(rec.credentialsCalls, static_cast<int>(rec.attemptFailures.size()) + 1);
  EXPECT_TRUE(rec.lost.empty());
}

TEST_F(ClientWithDouble, PublicationsWhileTheFirstConnectionIsRetriedGoOutOnceItIsUp) {
  const uint16_t port = FreePort();
  StartClient({}, port);
  ASSERT_TRUE(RunUntil(io, [&] { return rec.attemptFailures.size() >= 2; }));
  ASSERT_EQ(client->state(), State::Connecting);
  client->Publish("s", 1, false, "devLogin");
  client->Publish("s", 0, false, "QoS 0 is not kept");
  client->Publish("s", 1, false, "devSend");

  BrokerDouble late(io.get_executor(), port);
  std::vector<std::string> received;
  auto script = [&]() -> asio::awaitable<void> {
    auto acceptOp = late.Accept();
    auto peer = co_await std::move(acceptOp);
    if (!peer) co_return;
    auto readOp = peer->Read();
    co_await std::move(readOp);
    const std::string connack = ConnackBytes(0);
    auto sendOp = peer->Send(connack);
    co_await std::move(sendOp);
    for (;;) {
      auto frameOp = peer->Read(300ms);
      auto frame = co_await std::move(frameOp);
      if (!frame) break;
      if (frame->type() != codec::PacketType::Publish) continue;
      EXPECT_EQ(frame->flags(), 0x02) << "QoS 1, first delivery, not retained";
      received.push_back(TopicAndPayload(*frame).second);
    }
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_EQ(received, (std::vector<std::string>{"devLogin", "devSend"}));
}

TEST_F(ClientWithDouble, BrokerThatAcceptsAndDropsAtOnceIsTriedAfterGrowingWaits) {
  StartClient();  // waits of 50 ms doubling to 200 ms; a session must last 10 s to reset them
  auto script = [&]() -> asio::awaitable<void> {
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto sessionOp = AcceptSession(std::max(left, 1ms));
      auto peer = co_await std::move(sessionOp);
      if (!peer) break;
      peer->Close();  // as a broker does when another client takes over our id
    }
  };
  ASSERT_TRUE(RunScript(script()));
  // Attempts at about 0, 50, 150, 350, 550, 750 and 950 ms (before, one per round trip).
  EXPECT_GE(connects.size(), 5u);
  EXPECT_LE(connects.size(), 8u);
  EXPECT_LE(rec.credentialsCalls, static_cast<int>(connects.size()) + 1);  // authentications
  const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms, 200ms};
  ASSERT_GE(rec.credentialsTimes.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(rec.credentialsTimes[i + 1] - rec.credentialsTimes[i], waits[i] - 5ms) << i;
  }
  EXPECT_EQ(rec.connects, static_cast<int>(connects.size()));
}

TEST_F(ClientWithDouble, OnlyASessionThatStayedUpStartsTheWaitsOver) {
  StartClient([](ClientOptions& o) {
    o.timings.stableSession = 300ms;
    o.timings.retryFirst = 100ms;
    o.timings.retryMax = 400ms;
  });
  struct Step {
    std::chrono::milliseconds keep;              // how long the double keeps the session
    std::chrono::milliseconds minWait, maxWait;  // before the next CONNECT
  };
  const Step steps[] = {
      {400ms, 0ms, 60ms},   // stayed up: the next attempt at once
      {0ms, 95ms, 190ms},   // dropped at once: a failed attempt, the first wait
      {0ms, 195ms, 290ms},  // and again: the wait doubled
      {400ms, 0ms, 60ms},   // stayed up: at once again
  };
  std::vector<Clock::duration> gaps;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    for (const Step& step : steps) {
      if (!peer) co_return;
      auto keepOp = Sleep(step.keep);
      co_await std::move(keepOp);
      peer->Close();
      const auto closed = Clock::now();
      auto againOp = AcceptSession();
      peer = co_await std::move(againOp);
      gaps.push_back(Clock::now() - closed);
    }
  };
  ASSERT_TRUE(RunScript(script()));
  ASSERT_EQ(gaps.size(), std::size(steps));
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], steps[i].minWait) << "step " << i;
    EXPECT_LT(gaps[i], steps[i].maxWait) << "step " << i;
  }
}

TEST_F(ClientWithDouble, TlsHandshakeIsBoundByTheConnectTime) {
  StartClient([](ClientOptions& o) {
    o.tls = true;
    o.timings.connectTimeout = 200ms;
  });
  Clock::time_point closed{};
  auto script = [&]() -> asio::awaitable<void> {
    auto acceptOp = broker.Accept();
    auto peer = co_await std::move(acceptOp);  // takes the TCP connection, says nothing
    if (!peer) co_return;
    auto closedOp = peer->WaitClosed();
    if (co_await std::move(closedOp)) closed = Clock::now();
  };
  ASSERT_TRUE(RunScript(script()));
  // The time limit runs from the start of the attempt, right after the credentials.
  ASSERT_FALSE(rec.credentialsTimes.empty());
  EXPECT_GE(closed - rec.credentialsTimes[0], 200ms);
  ASSERT_TRUE(RunUntil(io, [&] { return !rec.attemptFailures.empty(); }));
  EXPECT_EQ(rec.attemptFailures[0],
            "connect 127.0.0.1:" + std::to_string(broker.Port()) + ": timed out after 200 ms");
}

TEST_F(ClientWithDouble, DisconnectDuringCredentialsEndsWithoutConnecting) {
  rec.credentialsGate = []() -> asio::awaitable<void> {
    auto op = Sleep(300ms);  // a slow authentication
    co_await std::move(op);
  };
  StartClient();
  RunFor(io, 50ms);
  EXPECT_EQ(rec.credentialsCalls, 1);
  EXPECT_LT(Disconnect(), 100ms);
  EXPECT_EQ(client->state(), State::Disconnected);
  bool accepted = true;
  auto script = [&]() -> asio::awaitable<void> {
    auto acceptOp = broker.Accept(500ms);
    accepted = (co_await std::move(acceptOp)) != nullptr;
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(rec.credentialsCalls, 1);
  EXPECT_TRUE(rec.attemptFailures.empty());
}

TEST_F(ClientWithDouble, DisconnectBeforeStartAndTwiceIsHarmless) {
  client = Client::Create(io, RecordingOptions(broker.Port(), rec));
  Disconnect();
  EXPECT_EQ(client->state(), State::Disconnected);
  client->Start();  // a disconnected client stays so
  Disconnect();
  RunFor(io, 100ms);
  EXPECT_EQ(rec.credentialsCalls, 0);
}

TEST(ClientCreate, UnreadableClientCertificateThrowsTheLoaderText) {
  asio::io_context io;
  ClientOptions options;
  options.tls = true;
  options.tlsFiles = {"/nonexistent/client.pem", "/nonexistent/client.key"};
  try {
    Client::Create(io, options);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("load client certificate /nonexistent/client.pem: "));
  }
}

}  // namespace
}  // namespace ahu::mqtt::test
