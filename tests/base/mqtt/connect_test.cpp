// Connection attempts against the scripted broker, with the production durations on
// simulated time: the one-time MQTT 3.1 fallback, refusals, time limits, and the waits
// between attempts (at once, then 1, 2, 4 s and so on).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/base/mqtt/client_fixture.h"

namespace ahu::testing {
namespace {

using ::testing::HasSubstr;

// The gaps between consecutive time points.
std::vector<Clock::duration> Gaps(const std::vector<Clock::time_point>& times) {
  std::vector<Clock::duration> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

using Durations = std::vector<Clock::duration>;

TEST_F(ClientWithBroker, ConnectCarriesIdentityCredentialsAndKeepAlive) {
  rec.credentials = {"ff", ""};  // an empty password is left out
  broker.Expect(Accept());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  const auto connects = broker.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].protocolName, "MQTT");
  EXPECT_EQ(connects[0].level, 4);
  EXPECT_EQ(connects[0].clientId, "ff");
  EXPECT_EQ(connects[0].username, "ff");
  EXPECT_EQ(connects[0].password, std::nullopt);
  EXPECT_TRUE(connects[0].cleanSession());
  EXPECT_EQ(connects[0].keepAlive, 30);
  EXPECT_EQ(credentialsAtConnect, std::vector<int>{1});  // asked before the attempt
  EXPECT_EQ(client->state(), State::Connected);
}

TEST_F(ClientWithBroker, RefusedMqtt311IsOfferedMqtt31OnceAndKeepsIt) {
  broker
      .Expect(Script()
                  .Expect(PacketType::Connect, NoteCredentials())
                  .Reply(ConnackBytes(1))  // unacceptable protocol version
                  .ExpectClosed())
      // The session drops at once: the reconnection must use 3.1 straight away.
      .Expect(Accepted().Close())
      .Expect(Accept());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 2; }));
  const auto connects = broker.Connects();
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
  // The fallback at once; the session lasted no time, so the reconnection waits 1 s.
  EXPECT_EQ(Gaps(broker.ConnectTimes()), (Durations{0s, 1s}));
  EXPECT_TRUE(rec.attemptFailures.empty());
  EXPECT_EQ(rec.lost.size(), 1u);
}

// How the broker answers the first CONNECT of an attempt, none of which accepts it.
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

class FallbackAfter : public ClientWithBroker, public ::testing::WithParamInterface<NoAccept> {
 protected:
  Script Answer() {
    Script s = Script().Expect(PacketType::Connect, NoteCredentials());
    switch (GetParam()) {
      case NoAccept::RefusalCode:
        return s.Reply(ConnackBytes(5)).ExpectClosed();
      case NoAccept::CloseWithoutConnack:
        return s.Close();
      case NoAccept::OtherPacket:
        return s.Reply(PingrespBytes()).ExpectClosed();
      case NoAccept::MalformedConnack:
        return s.Reply(std::string("\x20\x01\x00", 3)).ExpectClosed();
    }
    return s;
  }
};

TEST_P(FallbackAfter, FailedAttemptIsReportedAndRetriedAfterTheWait) {
  broker.Expect(Answer()).Expect(Answer()).Expect(
      Script().Expect(PacketType::Connect, NoteCredentials()));
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return broker.Connects().size() == 3; }));
  const auto connects = broker.Connects();
  EXPECT_EQ(connects[0].level, 4);
  EXPECT_EQ(connects[1].level, 3);
  EXPECT_EQ(connects[1].protocolName, "MQIsdp");
  EXPECT_EQ(connects[2].level, 4);  // nothing was accepted: the next attempt starts over
  EXPECT_EQ(credentialsAtConnect, (std::vector<int>{1, 1, 2}));
  ASSERT_EQ(rec.attemptFailures.size(), 1u);
  if (GetParam() == NoAccept::RefusalCode) {
    EXPECT_EQ(rec.attemptFailures[0], "connection refused: not authorized");
  }
  // The fallback at once; the next attempt 1 s after the second connection ended.
  EXPECT_EQ(broker.ConnectTimes()[1], broker.ConnectTimes()[0]);
  ASSERT_TRUE(broker.ClosedAt(1));
  EXPECT_EQ(broker.ConnectTimes()[2] - *broker.ClosedAt(1), 1s);
  EXPECT_EQ(rec.connects, 0);
  EXPECT_EQ(client->state(), State::Connecting);
}

INSTANTIATE_TEST_SUITE_P(Answers, FallbackAfter,
                         ::testing::Values(NoAccept::RefusalCode, NoAccept::CloseWithoutConnack,
                                           NoAccept::OtherPacket, NoAccept::MalformedConnack),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

TEST_F(ClientWithBroker, SilentBrokerRunsIntoTheConnackTimeOnBothVersions) {
  broker.Expect(Script().Expect(PacketType::Connect)).Expect(Script().Expect(PacketType::Connect));
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.attemptFailures.empty(); }, 1min));
  EXPECT_EQ(rec.attemptFailures[0], "no CONNACK within 10000 ms");
  const auto connects = broker.ConnectTimes();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(broker.Connects()[1].level, 3);
  for (int i : {0, 1}) {
    ASSERT_TRUE(broker.ClosedAt(i));
    EXPECT_EQ(*broker.ClosedAt(i) - connects[i], 10s) << "connection " << i;
  }
}

TEST_F(ClientWithBroker, FailedFirstConnectionIsRetriedWithTheReconnectionWaits) {
  // Nothing listens on the port at first: every attempt is refused by the system.
  ScriptedBroker late(io, {.listen = false});
  StartClient({}, late.Port());
  ASSERT_TRUE(loop.RunUntil([&] { return rec.attemptFailures.size() >= 4; }, 1min));
  EXPECT_EQ(client->state(), State::Connecting);
  EXPECT_THAT(rec.attemptFailures[0],
              HasSubstr("connect 127.0.0.1:" + std::to_string(late.Port())));
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("refused"));
  // Waits before the attempts: 0, then 1, 2, 4 s.
  EXPECT_EQ(Gaps(rec.credentialsTimes), (Durations{1s, 2s, 4s}));

  late.Expect(Script().Expect(PacketType::Connect).Reply(ConnackBytes(0)).Serve());
  late.Listen();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }, 1min));
  EXPECT_EQ(Gaps(rec.credentialsTimes).back(), 8s);
  EXPECT_EQ(client->state(), State::Connected);
  EXPECT_EQ(rec.credentialsCalls, static_cast<int>(rec.attemptFailures.size()) + 1);
  EXPECT_TRUE(rec.lost.empty());
}

TEST_F(ClientWithBroker, PublicationsWhileTheFirstConnectionIsRetriedGoOutOnceItIsUp) {
  ScriptedBroker late(io, {.listen = false});
  StartClient({}, late.Port());
  ASSERT_TRUE(loop.RunUntil([&] { return rec.attemptFailures.size() >= 2; }));
  ASSERT_EQ(client->state(), State::Connecting);
  client->Publish("s", 1, false, "devLogin");
  client->Publish("s", 0, false, "QoS 0 is not kept");
  client->Publish("s", 1, false, "devSend");

  late.Expect(Script().Expect(PacketType::Connect).Reply(ConnackBytes(0)));  // no PUBACK
  late.Listen();
  ASSERT_TRUE(loop.RunUntil([&] { return late.Publishes().size() == 2; }));
  loop.RunFor(1min);
  const auto publishes = late.Publishes();
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_EQ(publishes[0].payload, "devLogin");
  EXPECT_EQ(publishes[1].payload, "devSend");
  for (const auto& p : publishes) {
    EXPECT_EQ(p.qos, 1);  // QoS 1, first delivery, not retained
    EXPECT_FALSE(p.dup);
    EXPECT_FALSE(p.retain);
  }
}

TEST_F(ClientWithBroker, BrokerThatAcceptsAndDropsAtOnceIsTriedAfterGrowingWaits) {
  // Sessions lost within 10 s space the attempts after them; these last none (as when
  // another client takes over our id), so the spacing doubles with each.
  broker.SetDropAfterConnack([](int) { return true; });
  StartClient();
  loop.RunFor(1min);
  // Attempts at 0, 1, 3, 7, 15 and 31 s, each authenticated (the next at 63 s).
  EXPECT_EQ(Gaps(broker.ConnectTimes()), (Durations{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(rec.credentialsCalls, 6);
  EXPECT_EQ(rec.connects, 6);
}

TEST_F(ClientWithBroker, OnlyASessionThatStayedUpEndsTheSpacing) {
  struct Step {
    Clock::duration keep;  // how long the broker keeps the session
    Clock::duration wait;  // before the next CONNECT
  };
  const Step steps[] = {
      {15s, 0s},  // stayed up 10 s or more: the next attempt at once
      {0s, 1s},   // dropped at once: a failed attempt, the first wait
      {0s, 2s},   // and again: the wait doubled
      {15s, 0s},  // stayed up: at once again
  };
  for (const Step& step : steps) broker.Expect(Accepted().Wait(step.keep).Close());
  broker.Expect(Accept());
  StartClient();
  ASSERT_TRUE(
      loop.RunUntil([&] { return broker.Connects().size() == std::size(steps) + 1; }, 2min));
  const auto connects = broker.ConnectTimes();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(broker.ClosedAt(static_cast<int>(i)));
    EXPECT_EQ(connects[i + 1] - *broker.ClosedAt(static_cast<int>(i)), steps[i].wait)
        << "step " << i;
  }
}

// The broker goes away for `outage` after a session of 15 s, comes back, and drops the
// first session after it within 3 s: the waits grown in the outage do not outlive it.
struct Outage {
  const char* name;
  Clock::duration outage;
  Clock::duration back;  // from the loss to the first attempt that finds the broker back
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class AfterAnOutage : public ClientWithBroker, public ::testing::WithParamInterface<Outage> {};

TEST_P(AfterAnOutage, AShortSessionIsFollowedAtOnce) {
  broker.Expect(Accepted().Wait(15s).Do([&] { broker.StopListening(); }).Close());
  broker.Expect(Accepted().Wait(3s).Close());
  broker.Expect(Accept());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return broker.ClosedAt(0).has_value(); }, 1min));
  loop.RunFor(GetParam().outage);
  broker.Listen();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 3; }, 1h));
  const auto connects = broker.ConnectTimes();
  // Attempts at the loss and 1, 3, 7, 15 s ... after it; the first after the outage
  // finds the broker.
  EXPECT_EQ(connects[1] - *broker.ClosedAt(0), GetParam().back);
  ASSERT_TRUE(broker.ClosedAt(1));
  EXPECT_EQ(*broker.ClosedAt(1) - connects[1], 3s);
  EXPECT_EQ(connects[2], *broker.ClosedAt(1));  // at once, not after the grown wait
  EXPECT_EQ(rec.lost.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Outages, AfterAnOutage,
                         ::testing::Values(Outage{"TenSeconds", 10s, 15s},
                                           Outage{"SeventySeconds", 70s, 127s},
                                           Outage{"TenMinutes", 10min, 1023s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientWithBroker, TlsHandshakeIsBoundByTheConnectTime) {
  broker.Expect(Script());  // takes the TCP connection, says nothing
  StartClient([](ClientOptions& o) { o.tls = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.attemptFailures.empty(); }, 1min));
  // The time limit runs from the start of the attempt, right after the credentials.
  ASSERT_FALSE(rec.credentialsTimes.empty());
  ASSERT_TRUE(broker.ClosedAt(0));
  EXPECT_EQ(*broker.ClosedAt(0) - rec.credentialsTimes[0], 30s);
  EXPECT_EQ(rec.attemptFailures[0],
            "connect 127.0.0.1:" + std::to_string(broker.Port()) + ": timed out after 30000 ms");
}

TEST_F(ClientWithBroker, DisconnectDuringCredentialsEndsWithoutConnecting) {
  rec.credentialsGate = []() -> asio::awaitable<void> {
    auto op = Sleep(30s);  // a slow authentication
    co_await std::move(op);
  };
  StartClient();
  loop.RunFor(1s);
  EXPECT_EQ(rec.credentialsCalls, 1);
  EXPECT_EQ(Disconnect(), 0s);
  EXPECT_EQ(client->state(), State::Disconnected);
  loop.RunFor(1min);
  EXPECT_EQ(broker.Connections(), 0);
  EXPECT_EQ(rec.credentialsCalls, 1);
  EXPECT_TRUE(rec.attemptFailures.empty());
}

TEST_F(ClientWithBroker, DisconnectBeforeStartAndTwiceIsHarmless) {
  client = Client::Create(io, RecordingOptions(broker.Port(), rec));
  Disconnect();
  EXPECT_EQ(client->state(), State::Disconnected);
  client->Start();  // a disconnected client stays so
  Disconnect();
  loop.RunFor(1min);
  EXPECT_EQ(rec.credentialsCalls, 0);
  EXPECT_EQ(broker.Connections(), 0);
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
}  // namespace ahu::testing
