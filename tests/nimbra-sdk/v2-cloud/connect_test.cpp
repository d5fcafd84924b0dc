// Connect against a scripted broker, on simulated time with the production durations:
// what the gateway presents, what reaches the dispatcher, what it publishes, the waits
// between attempts, and how the session ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "metrics/gateway.h"
#include "tests/nimbra-sdk/support/fake_platform.h"
#include "tests/nimbra-sdk/support/support.h"
#include "tests/support/mqtt/broker.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
using nimbra::protocal::CloudSend;
using nimbra::v2::Error;

// Whole seconds, rounded down, so times taken within the same second compare equal and the checks
// against them must include both ends.
int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The message with its "timestamp" replaced by T, after checking that it is recent.
std::string WithoutTime(const std::string& json, int64_t from) {
  const std::string key = "\"timestamp\":";
  const auto at = json.find(key);
  // Without the key the text comes back unchanged; the caller's comparison with "T" then fails and
  // shows the message.
  if (at == std::string::npos) return json;
  const auto digits = at + key.size();
  // The value must be bare digits: "timestamp":1700000000,"data" becomes "timestamp":T,"data". A
  // quoted number would leave nothing to convert, and stoll would throw.
  const auto end = json.find_first_not_of("0123456789", digits);
  const int64_t t = std::stoll(json.substr(digits, end - digits));
  EXPECT_GE(t, from);
  EXPECT_LE(t, NowSeconds());
  return json.substr(0, digits) + "T" + json.substr(end);
}

// A gateway whose session is up with a scripted broker, and a setMode handler that counts
// its calls.
struct SetModeGateway {
  SetModeGateway() {
    registered =
        !gw.gateway().RegisterCommand("setMode", [this](CloudSend) -> asio::awaitable<Error> {
          ++handled;
          co_return Error{};
        });
  }
  bool Connected() {
    return registered && gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; });
  }

  std::atomic<int> handled{0};  // before the gateway, which may call the handler until it ends
  bool registered = false;
  BrokerThread broker;
  FakePlatform platform;
  RunningGateway gw{(platform.SetAccessAddr(broker->Address()), platform.BaseUrl())};
};

// One device and what its CONNECT must carry. A password of nullopt means that the packet has no
// password at all, which differs from an empty one.
struct IdentityCase {
  const char* name;
  int64_t deviceId;
  std::string tokenText;  // as the platform hands it out
  std::string clientId;   // what the broker must see
  std::optional<std::string> password;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
  *os << c.name << " (device id " << c.deviceId << ")";
}

// The client id is the device id in hexadecimal with a sign and no padding: 255 is ff, -255 is
// -ff. The smallest int64_t has no positive counterpart, so a conversion that merely negates the
// id would overflow there. The token arrives in lower case, 0A1b as 0a1b.
const IdentityCase kIdentities[] = {
    {"Id255", 255, "0a1b", "ff", "0a1b"},
    {"MixedCaseToken", 0x1234abcd, "0A1b", "1234abcd", "0a1b"},
    {"NegativeId", -255, "00ff", "-ff", "00ff"},
    {"SmallestId", std::numeric_limits<int64_t>::min(), "ff00", "-8000000000000000", "ff00"},
    {"EmptyTokenSendsNoPassword", 1, "", "1", std::nullopt},
};

class Identity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, ConnectCarriesIdAsClientAndUserAndTokenAsPassword) {
  const IdentityCase& c = GetParam();
  BrokerThread broker;
  FakePlatform platform;
  platform.SetDeviceId(c.deviceId);
  platform.SetTokens([&c](int) { return c.tokenText; });
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());

  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  const auto connects = broker->Connects();
  ASSERT_EQ(connects.size(), 1u);
  const auto& connect = connects[0];
  EXPECT_EQ(connect.protocolName, "MQTT");
  EXPECT_EQ(connect.level, 4);
  EXPECT_EQ(connect.clientId, c.clientId);
  EXPECT_EQ(connect.username, c.clientId);
  EXPECT_EQ(connect.password, c.password);
  EXPECT_EQ(connect.flags & 0x3e, 0x02) << "clean session, no will";
  EXPECT_EQ(connect.keepAlive, 30);
  // Start-up authenticated once; the attempt authenticated again.
  EXPECT_EQ(platform.AuthCount(), 2);

  EXPECT_TRUE(gw.CloseAndWait());
  EXPECT_TRUE(gw.RunUntil([&] { return broker->Disconnects() == 1; }));
  EXPECT_EQ(broker->Subscribes(), 0) << "the gateway subscribes to nothing";
}

INSTANTIATE_TEST_SUITE_P(Devices, Identity, ::testing::ValuesIn(kIdentities),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Connect, EveryAttemptPresentsAFreshToken) {
  BrokerThread broker;
  broker->SetConnack([](int n) { return uint8_t(n < 4 ? 5 : 0); });  // not authorised, 4 times
  FakePlatform platform;
  platform.SetTokens([](int n) { return fmt::format("{:04x}", 0x0a00 + n); });
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());

  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  // Two refused attempts (each 3.1.1, then 3.1 on a new connection with the same token),
  // a wait of 1 s between them and one of 2 s before the third, which is accepted.
  const auto connects = broker->Connects();
  ASSERT_EQ(connects.size(), 5u);
  std::vector<int> levels;
  for (const auto& connect : connects) levels.push_back(connect.level);
  EXPECT_EQ(levels, (std::vector<int>{4, 3, 4, 3, 4}));
  const auto times = broker->ConnectTimes();
  EXPECT_EQ(times[1] - times[0], 0s);
  EXPECT_EQ(times[2] - times[1], 1s);
  EXPECT_EQ(times[3] - times[2], 0s);
  EXPECT_EQ(times[4] - times[3], 2s);
  const auto issued = platform.IssuedTokens();
  ASSERT_EQ(issued.size(), 4u) << "start-up, then one authentication per attempt";
  const std::vector<std::string> presented = {issued[1], issued[1], issued[2], issued[2],
                                              issued[3]};
  for (size_t i = 0; i < connects.size(); ++i) {
    EXPECT_EQ(connects[i].password, presented[i]) << "connection " << i;
  }
  // Each failed attempt is logged once with the client's text.
  std::vector<std::string> failures;
  for (const auto& text : gw.log().Texts()) {
    if (!text.starts_with("网关注册结果:") && !text.starts_with("网关认证结果:") &&
        text != kOnConnect) {
      failures.push_back(text);
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>(2, "connection refused: not authorized"));
}

TEST(Connect, LostSessionIsLoggedAndReconnectsWithAFreshToken) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetTokens([](int n) { return fmt::format("{:02x}", n); });
  platform.SetAccessAddr(broker->Address());
  auto& metrics = ahu::metrics::Gateway();
  const uint64_t attemptsBefore = metrics.mqttConnectionAttempts.Value();
  const uint64_t lossesBefore = metrics.mqttConnectionLosses.Value();
  RunningGateway gw(platform.BaseUrl());

  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  gw.RunFor(1min);  // a session up for a minute
  broker->DropConnection();
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 2; }));
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 1);
  const auto connects = broker->Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].password, platform.IssuedTokens().back());
  EXPECT_NE(connects[1].password, connects[0].password);
  // The first reconnection attempt goes at once.
  ASSERT_TRUE(broker->ClosedAt(0));
  EXPECT_EQ(broker->ConnectTimes()[1], *broker->ClosedAt(0));
  // Both attempts and the loss reach the gateway's metrics.
  EXPECT_EQ(metrics.mqttConnectionAttempts.Value() - attemptsBefore, 2u);
  EXPECT_EQ(metrics.mqttConnectionLosses.Value() - lossesBefore, 1u);
}

TEST(Connect, OnlyTopicCReachesTheDispatcher) {
  SetModeGateway f;
  ASSERT_TRUE(f.Connected());
  auto& broker = f.broker;
  auto& gw = f.gw;
  auto& handled = f.handled;

  auto envelope = [](const char* cmd) {
    return fmt::format(R"({{"subDeviceId":"S","data":{{"cmd":"{}"}}}})", cmd);
  };
  ASSERT_TRUE(broker->Send("c/x", envelope("setMode")));
  ASSERT_TRUE(broker->Send("C", envelope("setMode")));
  ASSERT_TRUE(broker->Send("cc", envelope("setMode")));
  ASSERT_TRUE(broker->Send("c", envelope("setMode"), 0));
  // Messages are handled in arrival order, so the others are behind us by now.
  ASSERT_TRUE(gw.RunUntil([&] { return handled == 1; }));
  gw.RunFor(1min);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(gw.log().CountPrefix("gateway receiving command:"), 1);
}

TEST(Connect, BackToBackCommandsWaitForTheOffer) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> seen;
  ASSERT_FALSE(gw.gateway().RegisterCommand("setMode", [&](CloudSend e) -> asio::awaitable<Error> {
    std::lock_guard lock(mu);
    seen.emplace_back(e.SubDeviceId, Clock::now());
    co_return Error{};
  }));
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"A","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"B","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count("command message write timeout") == 2; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "A");
  EXPECT_EQ(seen[1].first, "B");
  EXPECT_EQ(seen[1].second - seen[0].second, 5s);  // the first one's offer
}

TEST(Connect, UplinkMessagesArePublishedOnSWithQos1) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));

  StdoutCapture out;
  const int64_t from = NowSeconds();
  const nlohmann::json params = {{"power", 1}};
  EXPECT_FALSE(gw.gateway().SubDeviceLogin("dev<&>", "a\xff\x01"));
  EXPECT_FALSE(gw.gateway().SubDeviceLogout("", "S"));
  EXPECT_FALSE(gw.gateway().ReportStatus("S", "status", ahu::json::ParamsOf(params)));
  ASSERT_TRUE(gw.RunUntil([&] { return broker->Publishes().size() == 3; }));
  const auto published = broker->Publishes();
  for (const auto& p : published) {
    EXPECT_EQ(p.topic, "s");
    EXPECT_EQ(p.qos, 1);
    EXPECT_FALSE(p.retain);
  }
  EXPECT_EQ(WithoutTime(published[0].payload, from),
            R"({"action":"devLogin","msgId":1,"deviceCode":"dev\u003c\u0026\u003e",)"
            R"("subDeviceId":"a\ufffd\u0001","timestamp":T})");
  EXPECT_EQ(WithoutTime(published[1].payload, from),
            R"({"action":"devLogout","msgId":1,"deviceCode":"","subDeviceId":"S","timestamp":T})");
  EXPECT_EQ(WithoutTime(published[2].payload, from),
            R"({"action":"devSend","msgId":1,"subDeviceId":"S","deviceCode":"gw-code",)"
            R"("timestamp":T,"data":{"cmd":"status","params":{"power":1}}})");
  EXPECT_EQ(out.Records(), std::vector<std::string>{"payload:" + published[2].payload + "\n"});
}

// Server.PayloadLines false: no "payload:" line, and the same message published and
// counted as with the lines on.
TEST(Connect, PayloadLinesOffChangeNothingButTheLine) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  auto& published =
      *ahu::metrics::Gateway().uplinkPublished[ahu::metrics::Index(ahu::metrics::Uplink::DevSend)];
  const nlohmann::json params = {{"power", 1}};
  for (const bool lines : {true, false, true}) {
    StdoutCapture out;
    const size_t before = broker->Publishes().size();
    const uint64_t counted = published.Value();
    const int64_t from = NowSeconds();
    gw.gateway().SetPayloadLines(lines);
    EXPECT_FALSE(gw.gateway().ReportStatus("S", "status", ahu::json::ParamsOf(params)));
    ASSERT_TRUE(gw.RunUntil([&] { return broker->Publishes().size() == before + 1; })) << lines;
    const std::string payload = broker->Publishes().back().payload;
    EXPECT_EQ(WithoutTime(payload, from),
              R"({"action":"devSend","msgId":1,"subDeviceId":"S","deviceCode":"gw-code",)"
              R"("timestamp":T,"data":{"cmd":"status","params":{"power":1}}})")
        << lines;
    EXPECT_EQ(published.Value(), counted + 1) << lines;
    EXPECT_EQ(out.Records(), lines ? std::vector<std::string>{"payload:" + payload + "\n"}
                                   : std::vector<std::string>{})
        << lines;
  }
}

TEST(Connect, BrokerAddressInBrackets) {
  BrokerThread broker({.ipv6 = true});
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  EXPECT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  EXPECT_EQ(broker->Connects().size(), 1u);
}

TEST(Connect, BrokerAddressIsReadOnce) {
  BrokerThread broker;
  BrokerThread elsewhere;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  platform.SetAccessAddr(elsewhere->Address());
  broker->DropConnection();
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 2; }));
  EXPECT_EQ(broker->Connects().size(), 2u);
  EXPECT_TRUE(elsewhere->Connects().empty());
}

TEST(Connect, UnusableBrokerAddressIsLoggedAndCloseStillWorks) {
  FakePlatform platform;
  platform.SetAccessAddr("broker-without-port");
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().CountPrefix("invalid broker address") == 1; }));
  EXPECT_FALSE(gw.gateway().SubDeviceLogin("D", "S"));
  EXPECT_TRUE(gw.CloseAndWait());
}

TEST(Connect, CloseWhileAttemptsFailStopsTheAttempts) {
  BrokerThread broker;
  broker->SetConnack([](int) { return uint8_t{5}; });
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  // Two attempts (3.1.1 and 3.1 each), the second 1 s after the first; the next would
  // come 2 s later.
  ASSERT_TRUE(gw.RunUntil([&] { return broker->Connects().size() == 4; }));
  gw.RunFor(1s);
  ASSERT_TRUE(gw.CloseAndWait());
  gw.RunFor(30min);  // three times the longest wait
  EXPECT_EQ(broker->Connects().size(), 4u);
  EXPECT_EQ(gw.log().Count(kOnConnect), 0);
}

TEST(Connect, CloseEndsAnOpenSessionPromptlyAndTwiceIsHarmless) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  const auto start = Clock::now();
  // The DISCONNECT is handed over and sent at once: neither grace of 250 ms runs out.
  ASSERT_TRUE(gw.CloseAndWait());
  EXPECT_EQ(Clock::now() - start, 0s);
  EXPECT_TRUE(gw.RunUntil([&] { return broker->Disconnects() == 1; }));
  gw.gateway().Close();
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 0) << "our own disconnect is no loss";
}

TEST(Connect, CloseBeforeConnectMakesNoSession) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  // Builds the gateway by hand, since RunningGateway would connect before Close could be called.
  GatewayUnderTest g;
  g.config.NimbraServer = platform.BaseUrl();
  ASSERT_FALSE(g.gateway->Register().second);
  ASSERT_FALSE(g.gateway->Authentication().second);
  g.gateway->Close();
  // Run waits for Connect to finish, so a Connect that ignored the earlier Close would hang here
  // or make an attempt that the next checks see.
  g.loop.Run(g.gateway->Connect());  // returns at once
  // The one authentication is the explicit call above.
  EXPECT_EQ(platform.AuthCount(), 1) << "no attempt was made";
  EXPECT_TRUE(broker->Connects().empty());
  EXPECT_FALSE(g.gateway->SubDeviceLogin("D", "S"));
}

TEST(Connect, UplinkWhileTheFirstConnectionIsRetriedIsDeliveredOnceUp) {
  BrokerThread broker;
  std::atomic<bool> accept{false};
  broker->SetConnack([&](int) { return uint8_t(accept ? 0 : 5); });
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  // The first attempt refused, in both versions.
  ASSERT_TRUE(gw.RunUntil([&] { return broker->Connects().size() == 2; }));

  StdoutCapture out;
  const nlohmann::json params = {{"power", 1}};
  EXPECT_FALSE(gw.gateway().SubDeviceLogin("D", "S1"));
  EXPECT_FALSE(gw.gateway().ReportStatus("S1", "status", ahu::json::ParamsOf(params)));
  accept = true;
  // The next attempt, 1 s after the first, is accepted.
  ASSERT_TRUE(gw.RunUntil([&] { return broker->Publishes().size() == 2; }))
      << ::testing::PrintToString(gw.log().Texts());
  ASSERT_EQ(broker->Connects().size(), 3u);
  EXPECT_EQ(broker->ConnectTimes()[2] - broker->ConnectTimes()[1], 1s);
  const auto published = broker->Publishes();
  EXPECT_TRUE(published[0].payload.starts_with(R"({"action":"devLogin",)")) << published[0].payload;
  EXPECT_TRUE(published[1].payload.starts_with(R"({"action":"devSend",)")) << published[1].payload;
  // The stored messages go out as the session comes up, ahead of the on-connect line.
  EXPECT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
}

TEST(Connect, BrokerThatDropsEverySessionAtOnceDrawsFewAttempts) {
  BrokerThread broker;
  broker->SetDropAfterConnack([](int) { return true; });
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  gw.RunFor(1min);
  // Attempts at 0, 1, 3, 7, 15 and 31 s (the next at 63 s), each authenticated, instead
  // of one per round trip.
  const auto times = broker->ConnectTimes();
  ASSERT_EQ(times.size(), 6u);
  std::vector<Clock::duration> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  EXPECT_EQ(gaps, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(platform.AuthCount(), 7);  // start-up's and one per attempt
  EXPECT_EQ(gw.log().Count(kOnConnect), 6);
  EXPECT_TRUE(gw.CloseAndWait());
}

TEST(Connect, OversizedCommandIsSkippedWithAWarningAndTheNextOneHandled) {
  SetModeGateway f;
  ASSERT_TRUE(f.Connected());
  auto& broker = f.broker;
  auto& gw = f.gw;
  auto& handled = f.handled;
  StdoutCapture out;
  auto& tooLarge = *ahu::metrics::Gateway()
                        .downlinkDropped[ahu::metrics::Index(ahu::metrics::DownlinkDrop::TooLarge)];
  const uint64_t droppedBefore = tooLarge.Value();
  const std::string command = R"({"subDeviceId":"S","data":{"cmd":"setMode"}})";
  ASSERT_TRUE(broker->Send("c", command + std::string(17 << 20, ' ')));  // beyond 16 MiB
  ASSERT_TRUE(broker->Send("c", command));
  ASSERT_TRUE(gw.RunUntil([&] { return handled == 1; }));
  gw.RunFor(1min);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(tooLarge.Value() - droppedBefore, 1u);
  // Both acknowledged, in their order.
  EXPECT_EQ(broker->Count(PacketType::Puback), 2);
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 0);
  int warnings = 0;
  for (const auto& record : out.Records()) {
    warnings += record.find(
                    "[WARN] MQTT session: skipped 1 incoming message larger than "
                    "16777216 bytes") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(out.Records());
}

// Whatever escapes the command dispatch (here an exception that is no std::exception, which
// the dispatcher's own catch lets through) ends that message only.
TEST(Connect, AnExceptionOutOfTheDispatchDoesNotEndTheGateway) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  std::atomic<int> calls{0};
  struct NotAStdException {};
  ASSERT_FALSE(gw.gateway().RegisterCommand("setMode", [&](CloudSend) -> asio::awaitable<Error> {
    if (++calls == 1) throw NotAStdException{};
    co_return Error{};
  }));
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"A","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"B","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(gw.RunUntil([&] { return calls == 2; })) << "the gateway went on";
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 0);
  EXPECT_TRUE(gw.CloseAndWait());
}

// A broker that ignores any window floods the gateway with commands while the dispatcher
// holds each one for its 5 s offer: one in hand and 1,000 waiting are kept, the rest are
// dropped and counted, and every command is acknowledged in its turn with the session
// kept.
TEST(Connect, ACommandFloodIsBoundedAndEveryCommandAcknowledged) {
  constexpr int kCommands = 1100;
  SetModeGateway f;
  ASSERT_TRUE(f.Connected());
  auto& broker = f.broker;
  auto& gw = f.gw;
  auto& handled = f.handled;
  auto& queueFull =
      *ahu::metrics::Gateway()
           .downlinkDropped[ahu::metrics::Index(ahu::metrics::DownlinkDrop::QueueFull)];
  const uint64_t droppedBefore = queueFull.Value();
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"S","data":{"cmd":"setMode"}})"));
  }
  ASSERT_TRUE(gw.RunUntil([&] { return broker->Count(PacketType::Puback) == kCommands; }, 2h));
  EXPECT_EQ(handled, 1001);
  EXPECT_EQ(queueFull.Value() - droppedBefore, static_cast<uint64_t>(kCommands - 1001));
  std::vector<uint16_t> acknowledged;
  for (const auto& event : broker->Received()) {
    if (event.frame.type() == PacketType::Puback) acknowledged.push_back(PacketIdOf(event.frame));
  }
  std::vector<uint16_t> inOrder(kCommands);
  for (int i = 0; i < kCommands; ++i) inOrder[i] = static_cast<uint16_t>(i + 1);
  EXPECT_EQ(acknowledged, inOrder);
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 0);
  EXPECT_EQ(broker->Connects().size(), 1u);
}

// A client certificate that cannot be loaded ends the process with status 2.
TEST(ConnectDeathTest, UnloadableTlsFilesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakePlatform platform;
        platform.SetAccessAddr("127.0.0.1:1");
        nimbra::config::Config config;
        config.NimbraServer = platform.BaseUrl();
        config.Protocol = "mqtt";
        config.UseTls = true;
        config.CaFile = "/nonexistent/client.pem";
        config.KeyFile = "/nonexistent/client.key";
        config.Logger = std::make_shared<RecordingLogger>();
        asio::io_context io;
        auto gateway = nimbra::v2::NewGateway(config, io);
        gateway->Register();
        gateway->Authentication();
        asio::co_spawn(io, gateway->Connect(), asio::detached);
        io.run_for(5s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "/nonexistent/client");
}

}  // namespace
}  // namespace ahu::testing
