// Connect against a scripted broker: what the gateway presents, what reaches the
// dispatcher, what it publishes, and how the session ends.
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
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "fake_platform.h"
#include "metrics/gateway.h"
#include "support.h"
#include "tests/support/mqtt/broker.h"
#include "tests/support/wait.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
using nimbra::protocal::CloudSend;
using nimbra::v2::Error;

const std::string kOnConnect = "成功接入平台";

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The message with its "timestamp" replaced by T, after checking that it is recent.
std::string WithoutTime(const std::string& json, int64_t from) {
  const std::string key = "\"timestamp\":";
  const auto at = json.find(key);
  if (at == std::string::npos) return json;
  const auto digits = at + key.size();
  const auto end = json.find_first_not_of("0123456789", digits);
  const int64_t t = std::stoll(json.substr(digits, end - digits));
  EXPECT_GE(t, from);
  EXPECT_LE(t, NowSeconds());
  return json.substr(0, digits) + "T" + json.substr(end);
}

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

  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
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

  EXPECT_TRUE(gw.CloseAndWait(2s));
  EXPECT_TRUE(WaitUntil([&] { return broker->Disconnects() == 1; }));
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

  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  const auto issued = platform.IssuedTokens();
  std::vector<std::string> presented;  // by the attempts (a 3.1 fallback repeats its attempt's)
  for (const auto& connect : broker->Connects()) {
    if (connect.level == 4) presented.push_back(connect.password.value_or("<none>"));
  }
  ASSERT_GE(presented.size(), 2u) << "the refused first connection was tried again";
  ASSERT_EQ(issued.size(), presented.size() + 1) << "one authentication per attempt";
  for (size_t i = 0; i < presented.size(); ++i) {
    EXPECT_EQ(presented[i], issued[i + 1]) << "attempt " << i;
  }
  // Each failed attempt is logged once with the client's error text.
  int failures = 0;
  for (const auto& text : gw.log().Texts()) {
    failures += !text.starts_with("网关注册结果:") && !text.starts_with("网关认证结果:") &&
                text != kOnConnect;
  }
  EXPECT_EQ(failures, static_cast<int>(presented.size()) - 1)
      << ::testing::PrintToString(gw.log().Texts());
}

TEST(Connect, LostSessionIsLoggedAndReconnectsWithAFreshToken) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetTokens([](int n) { return fmt::format("{:02x}", n); });
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());

  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  broker->DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 2; }));
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 1);
  const auto connects = broker->Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].password, platform.IssuedTokens().back());
  EXPECT_NE(connects[1].password, connects[0].password);
}

TEST(Connect, OnlyTopicCReachesTheDispatcher) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  std::atomic<int> handled{0};
  ASSERT_FALSE(gw.gateway().RegisterCommand("setMode", [&](CloudSend) -> asio::awaitable<Error> {
    ++handled;
    co_return Error{};
  }));
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));

  auto envelope = [](const char* cmd) {
    return fmt::format(R"({{"subDeviceId":"S","data":{{"cmd":"{}"}}}})", cmd);
  };
  ASSERT_TRUE(broker->Send("c/x", envelope("setMode")));
  ASSERT_TRUE(broker->Send("C", envelope("setMode")));
  ASSERT_TRUE(broker->Send("cc", envelope("setMode")));
  ASSERT_TRUE(broker->Send("c", envelope("setMode"), 0));
  // Messages are handled in arrival order, so the others are behind us by now.
  ASSERT_TRUE(WaitUntil([&] { return handled == 1; }));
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
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"A","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"B","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count("command message write timeout") == 2; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "A");
  EXPECT_EQ(seen[1].first, "B");
  EXPECT_GE(seen[1].second - seen[0].second, FastTimings().commandOffer);
}

TEST(Connect, UplinkMessagesArePublishedOnSWithQos1) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));

  StdoutCapture out;
  const int64_t from = NowSeconds();
  const nlohmann::json params = {{"power", 1}};
  gw.OnIo([&] {
    EXPECT_FALSE(gw.gateway().SubDeviceLogin("dev<&>", "a\xff\x01"));
    EXPECT_FALSE(gw.gateway().SubDeviceLogout("", "S"));
    EXPECT_FALSE(gw.gateway().ReportStatus("S", "status", ahu::json::ParamsOf(params)));
  });
  ASSERT_TRUE(WaitUntil([&] { return broker->Publishes().size() == 3; }));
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
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  auto& published =
      *ahu::metrics::Gateway().uplinkPublished[ahu::metrics::Index(ahu::metrics::Uplink::DevSend)];
  const nlohmann::json params = {{"power", 1}};
  for (const bool lines : {true, false, true}) {
    StdoutCapture out;
    const size_t before = broker->Publishes().size();
    const uint64_t counted = published.Value();
    const int64_t from = NowSeconds();
    gw.OnIo([&] {
      gw.gateway().SetPayloadLines(lines);
      EXPECT_FALSE(gw.gateway().ReportStatus("S", "status", ahu::json::ParamsOf(params)));
    });
    ASSERT_TRUE(WaitUntil([&] { return broker->Publishes().size() == before + 1; })) << lines;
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
  EXPECT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  EXPECT_EQ(broker->Connects().size(), 1u);
}

TEST(Connect, BrokerAddressIsReadOnce) {
  BrokerThread broker;
  BrokerThread elsewhere;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  platform.SetAccessAddr(elsewhere->Address());
  broker->DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 2; }));
  EXPECT_EQ(broker->Connects().size(), 2u);
  EXPECT_TRUE(elsewhere->Connects().empty());
}

TEST(Connect, UnusableBrokerAddressIsLoggedAndCloseStillWorks) {
  FakePlatform platform;
  platform.SetAccessAddr("broker-without-port");
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(WaitUntil([&] { return gw.log().CountPrefix("invalid broker address") == 1; }));
  gw.OnIo([&] { EXPECT_FALSE(gw.gateway().SubDeviceLogin("D", "S")); });
  EXPECT_TRUE(gw.CloseAndWait(1s));
}

TEST(Connect, CloseWhileAttemptsFailStopsTheAttempts) {
  BrokerThread broker;
  broker->SetConnack([](int) { return uint8_t{5}; });
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(WaitUntil([&] { return broker->Connects().size() >= 3; }));
  ASSERT_TRUE(gw.CloseAndWait(2s));
  // An attempt already on its way may still land; none may start after it.
  std::this_thread::sleep_for(50ms);
  const size_t attempts = broker->Connects().size();
  std::this_thread::sleep_for(3 * FastTimings().mqtt.retryMax);
  EXPECT_EQ(broker->Connects().size(), attempts);
  EXPECT_EQ(gw.log().Count(kOnConnect), 0);
}

TEST(Connect, CloseEndsAnOpenSessionPromptlyAndTwiceIsHarmless) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  const auto start = Clock::now();
  // Generous bound: the grace is 250 ms for the hand-over and 250 ms for the sending.
  ASSERT_TRUE(gw.CloseAndWait(2s));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(WaitUntil([&] { return broker->Disconnects() == 1; }));
  gw.gateway().Close();
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 0) << "our own disconnect is no loss";
}

TEST(Connect, CloseBeforeConnectMakesNoSession) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  GatewayUnderTest g;
  g.config.NimbraServer = platform.BaseUrl();
  ASSERT_FALSE(g.gateway->Register().second);
  ASSERT_FALSE(g.gateway->Authentication().second);
  g.gateway->Close();
  g.loop.Run(g.gateway->Connect());  // returns at once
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
  ASSERT_TRUE(WaitUntil([&] { return broker->Connects().size() >= 2; }));  // refused so far

  StdoutCapture out;
  const nlohmann::json params = {{"power", 1}};
  gw.OnIo([&] {
    EXPECT_FALSE(gw.gateway().SubDeviceLogin("D", "S1"));
    EXPECT_FALSE(gw.gateway().ReportStatus("S1", "status", ahu::json::ParamsOf(params)));
  });
  accept = true;
  ASSERT_TRUE(WaitUntil([&] { return broker->Publishes().size() == 2; }))
      << ::testing::PrintToString(gw.log().Texts());
  const auto published = broker->Publishes();
  EXPECT_TRUE(published[0].payload.starts_with(R"({"action":"devLogin",)")) << published[0].payload;
  EXPECT_TRUE(published[1].payload.starts_with(R"({"action":"devSend",)")) << published[1].payload;
  // The stored messages go out as the session comes up, ahead of the on-connect line.
  EXPECT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
}

TEST(Connect, BrokerThatDropsEverySessionAtOnceDrawsFewAttempts) {
  BrokerThread broker;
  broker->SetDropAfterConnack([](int) { return true; });
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  std::this_thread::sleep_for(1s);
  // Waits of 20 ms doubling to 80 ms: about 14 attempts in a second, each authenticated
  // (before, one per round trip: hundreds).
  const std::size_t attempts = broker->Connects().size();
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 20u);
  EXPECT_LE(platform.AuthCount(), static_cast<int>(attempts) + 2);  // start-up's and one under way
  EXPECT_TRUE(gw.CloseAndWait(2s));
}

TEST(Connect, OversizedCommandIsSkippedWithAWarningAndTheNextOneHandled) {
  BrokerThread broker;
  FakePlatform platform;
  platform.SetAccessAddr(broker->Address());
  RunningGateway gw(platform.BaseUrl());
  std::atomic<int> handled{0};
  ASSERT_FALSE(gw.gateway().RegisterCommand("setMode", [&](CloudSend) -> asio::awaitable<Error> {
    ++handled;
    co_return Error{};
  }));
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  StdoutCapture out;
  const std::string command = R"({"subDeviceId":"S","data":{"cmd":"setMode"}})";
  ASSERT_TRUE(broker->Send("c", command + std::string(17 << 20, ' ')));  // beyond 16 MiB
  ASSERT_TRUE(broker->Send("c", command));
  ASSERT_TRUE(WaitUntil([&] { return handled == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled, 1);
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
  ASSERT_TRUE(WaitUntil([&] { return gw.log().Count(kOnConnect) == 1; }));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"A","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"B","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(WaitUntil([&] { return calls == 2; })) << "the gateway went on";
  EXPECT_EQ(gw.log().CountPrefix("与平台断开连接["), 0);
  EXPECT_TRUE(gw.CloseAndWait(2s));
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
        auto gateway = nimbra::v2::NewGateway(config, io, FastTimings());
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
