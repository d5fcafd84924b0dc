// The status endpoint of a running gateway with simulated units: the terminals it lists,
// the counts it reports, commands counted by outcome, readiness following the broker,
// and nothing secret in any answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/ops/ops_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::Sample;
using ahu::testing::StatusGatewayTest;
using ahu::testing::UnitSim;
using ahu::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

using StatusEndpoint = StatusGatewayTest;

TEST_F(StatusEndpoint, FollowsTheUnitsAndCountsCommands) {
  UnitSim stays(UNIT_SIM_BIN, terminalPort_, {"AHU-0001", "AHU-0002"});
  auto leaves =
      std::make_unique<UnitSim>(UNIT_SIM_BIN, terminalPort_, std::vector<std::string>{"AHU-0003"});
  // A terminal is registered about 10 s after it connects.
  ASSERT_TRUE(WaitUntil([&] { return TerminalIds().size() == 3; }, 30s)) << Terminals().dump();
  EXPECT_EQ(TerminalIds(), (std::set<std::string>{"AHU-0001", "AHU-0002", "AHU-0003"}));
  const nlohmann::json listed = Terminals();
  for (const auto& t : listed["terminals"]) {
    EXPECT_TRUE(t["registered_at"].is_string()) << t.dump();
  }

  std::string metrics = Get("/metrics").body;
  EXPECT_EQ(Sample(metrics, "ahu_gateway_terminals_registered"), 3);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_mqtt_session_up"), 1);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_registration_requests_total{outcome=\"ok\"}"), 1);
  // At start and before the MQTT connection attempt.
  EXPECT_EQ(Sample(metrics, "ahu_gateway_authentication_requests_total{outcome=\"ok\"}"), 2);
  EXPECT_GT(Sample(metrics, "process_open_fds"), 3);

  platform_.SendCommand("AHU-0002", "setTemp", nlohmann::json{{"temp", 24}});
  platform_.SendCommand("AHU-9999", "setPower", nlohmann::json{{"power", 1}});
  const std::string ok = "ahu_gateway_commands_total{command=\"setTemp\",outcome=\"ok\"}";
  const std::string none =
      "ahu_gateway_commands_total{command=\"setPower\",outcome=\"no_terminal\"}";
  // Commands are taken one at a time, at least 5 s apart.
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = Get("/metrics").body;
        return Sample(metrics, ok) == 1 && Sample(metrics, none) == 1;
      },
      30s))
      << metrics;
  EXPECT_EQ(Sample(metrics, "ahu_gateway_commands_total{command=\"setTemp\",outcome=\"failed\"}"),
            0);

  leaves->Stop();
  ASSERT_TRUE(WaitUntil([&] { return TerminalIds().size() == 2; }, 30s)) << Terminals().dump();
  EXPECT_EQ(TerminalIds(), (std::set<std::string>{"AHU-0001", "AHU-0002"}));
  EXPECT_EQ(Sample(Get("/metrics").body, "ahu_gateway_terminals_registered"), 2);

  // The gateway's device secret (issued by the platform) is in none of the answers.
  const auto devices =
      nlohmann::json::parse(ahu::testing::ReadFile(platform_.dataDir() / "devices.json"));
  const std::string secret = devices["devices"][0]["device_secret"];
  ASSERT_FALSE(secret.empty());
  for (const char* path : {"/", "/metrics", "/healthz", "/readyz", "/terminals"}) {
    EXPECT_THAT(Get(path).body, Not(HasSubstr(secret))) << path;
  }
}

TEST_F(StatusEndpoint, ReadinessFollowsTheBrokerAndHealthTheLoop) {
  EXPECT_EQ(Get("/readyz").status, 200);
  EXPECT_EQ(Get("/readyz").body, "ready\n");

  platform_.Stop();
  ahu::testing::HttpAnswer ready;
  ASSERT_TRUE(WaitUntil([&] { return (ready = Get("/readyz")).status == 503; }, 30s));
  EXPECT_THAT(ready.body, HasSubstr("MQTT session not up: "));
  EXPECT_THAT(ready.body, Not(HasSubstr("terminal listener")));
  EXPECT_EQ(Sample(Get("/metrics").body, "ahu_gateway_mqtt_session_up"), 0);
  // The loop still turns.
  EXPECT_EQ(Get("/healthz").status, 200);

  platform_.Start();
  ASSERT_TRUE(WaitUntil([&] { return Get("/readyz").status == 200; }, 60s)) << Get("/readyz").body;
  EXPECT_EQ(Sample(Get("/metrics").body, "ahu_gateway_mqtt_session_up"), 1);
}

}  // namespace
