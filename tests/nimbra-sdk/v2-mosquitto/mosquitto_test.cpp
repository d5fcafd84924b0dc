// The whole session against a real broker, on real time: credentials it checks, a
// subscriber that receives the gateway's uplink bytes, and a clean DISCONNECT at Close.
#include "tools/support-cpp/mosquitto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json/json.h"
#include "tests/nimbra-sdk/support/fake_platform.h"
#include "tests/nimbra-sdk/support/subscriber.h"
#include "tests/nimbra-sdk/support/support.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
using ahu::support::Mosquitto;
using ahu::support::MosquittoOptions;

class RealBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Mosquitto::Available() || !Subscriber::Available()) {
      GTEST_SKIP() << "mosquitto is not installed";
    }
    // Anonymous clients are let in too: the test's subscriber.
    broker_ = std::make_unique<Mosquitto>(
        MosquittoOptions{.user = "ff", .password = "0a1b", .alsoAnonymous = true});
    ASSERT_TRUE(broker_->Start()) << "mosquitto did not start";
    platform_.SetDeviceId(255);
    platform_.SetAccessAddr(broker_->Address());
  }

  FakePlatform platform_;
  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(RealBroker, SessionCarriesUplinkBytesAndEndsWithDisconnect) {
  platform_.SetTokens([](int) { return "0A1B"; });
  RunningGateway gw(platform_.BaseUrl(), ShortenedRetries());
  ASSERT_TRUE(gw.RunUntil([&] { return gw.log().Count(kOnConnect) == 1; }, 5s));
  // The broker accepted user ff with password 0a1b, and saw the id and keep-alive.
  EXPECT_TRUE(gw.RunUntil(
      [&] { return broker_->Log().find("as ff (p2, c1, k30, u'ff')") != std::string::npos; }, 2s))
      << broker_->Log();

  Subscriber subscriber(broker_->Port(), 2);
  ASSERT_TRUE(subscriber.Subscribed());
  StdoutCapture out;
  const nlohmann::json params = {{"power", 1}, {"mode", "\x01<"}};
  gw.OnIo([&] {
    EXPECT_FALSE(gw.gateway().ReportStatus("S\xff", "status", ahu::json::ParamsOf(params)));
    EXPECT_FALSE(gw.gateway().SubDeviceLogin("gw-code", "S\xff"));
  });
  ASSERT_TRUE(gw.RunUntil([&] { return subscriber.Received() == 2; }, 5s)) << broker_->Log();
  const auto payloads = subscriber.Payloads();
  ASSERT_EQ(payloads.size(), 2u) << broker_->Log();
  ASSERT_EQ(out.Records().size(), 1u);
  EXPECT_EQ("payload:" + payloads[0] + "\n", out.Records()[0])
      << "the subscriber gets the bytes we printed";
  EXPECT_TRUE(payloads[0].find(R"("subDeviceId":"S\ufffd")") != std::string::npos);
  EXPECT_TRUE(payloads[1].starts_with(R"({"action":"devLogin","msgId":1,"deviceCode":"gw-code",)"
                                      R"("subDeviceId":"S\ufffd","timestamp":)"))
      << payloads[1];
  EXPECT_NE(broker_->Log().find("Received PUBLISH from ff (d0, q1, r0,"), std::string::npos);

  const auto start = Clock::now();
  ASSERT_TRUE(gw.CloseAndWait(2s));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(gw.RunUntil(
      [&] { return broker_->Log().find("Received DISCONNECT from ff") != std::string::npos; }, 2s));
}

TEST_F(RealBroker, WrongTokenIsRefusedAndRetried) {
  platform_.SetTokens([](int) { return "beef"; });
  RunningGateway gw(platform_.BaseUrl(), ShortenedRetries());
  // Each refused attempt is logged with the client's text, and authenticated anew first:
  // when the third attempt has its token, the first two have been logged.
  ASSERT_TRUE(gw.RunUntil([&] { return platform_.AuthCount() == 4; }, 5s));
  EXPECT_EQ(gw.log().Count(kOnConnect), 0);
  std::vector<std::string> failures;
  for (const auto& text : gw.log().Texts()) {
    if (!text.starts_with("网关注册结果:") && !text.starts_with("网关认证结果:")) {
      failures.push_back(text);
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>(2, "connection refused: not authorized"));
  EXPECT_TRUE(gw.CloseAndWait(2s));
}

}  // namespace
}  // namespace ahu::testing
