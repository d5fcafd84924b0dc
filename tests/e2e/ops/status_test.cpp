// The status endpoint of a running gateway with simulated units: the terminals it lists,
// the counts it reports, commands counted by outcome, readiness following the broker,
// and nothing secret in any answer.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  // A terminal is listed from its accept, and registered about 10 s later.
  const std::set<std::string> all3 = {"AHU-0001", "AHU-0002", "AHU-0003"};
  ASSERT_TRUE(WaitUntil([&] { return TerminalIds() == all3; }, 30s)) << Terminals().dump();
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

// Units whose faults are known: the polls by outcome in the metrics and in each terminal's
// figures, the uplink counted by message, the session's counts.
TEST_F(StatusEndpoint, MetricsAndTerminalFiguresFollowTheUnitsFaults) {
  UnitSim units(UNIT_SIM_BIN, terminalPort_, {"AHU-GOOD", "AHU-MUTE", "AHU-BADC", "AHU-DROP"},
                {"--fault", "AHU-MUTE:silent", "--fault", "AHU-BADC:badcrc", "--fault",
                 "AHU-DROP:reconnect", "--reconnect-after", "12"});
  auto row = [](const nlohmann::json& all, const std::string& id) {
    for (const auto& t : all["terminals"]) {
      if (t["id"] == id) return t;
    }
    return nlohmann::json();
  };
  auto polls = [&](const nlohmann::json& all, const std::string& id, const char* outcome) {
    const nlohmann::json t = row(all, id);
    return t.is_null() ? 0 : t["polls"][outcome].get<int>();
  };
  const std::string other = "ahu_gateway_polls_total{outcome=\"other\"}";
  const std::string writeError = "ahu_gateway_polls_total{outcome=\"write_error\"}";
  std::string metrics;
  nlohmann::json all;
  // The first poll 10 s after the connection, its answer (or 5 s without one); the drop
  // at 12 s is noticed at the next poll.
  ASSERT_TRUE(WaitUntil(
      [&] {
        all = Terminals();
        metrics = Get("/metrics").body;
        return polls(all, "AHU-GOOD", "ok") >= 1 && polls(all, "AHU-MUTE", "timeout") >= 1 &&
               polls(all, "AHU-BADC", "crc_error") >= 1 &&
               Sample(metrics, other) + Sample(metrics, writeError) >= 1;
      },
      60s))
      << all.dump() << metrics;

  const std::string m1 = Get("/metrics").body;
  all = Terminals();
  const std::string m2 = Get("/metrics").body;
  for (const char* id : {"AHU-GOOD", "AHU-MUTE", "AHU-BADC"}) {
    const nlohmann::json t = row(all, id);
    ASSERT_FALSE(t.is_null()) << id << all.dump();
    EXPECT_TRUE(t["peer"].get<std::string>().starts_with("127.0.0.1:")) << t.dump();
    EXPECT_TRUE(t["connected_at"].is_string()) << t.dump();
    EXPECT_TRUE(t["registered_at"].is_string()) << t.dump();
  }
  const nlohmann::json good = row(all, "AHU-GOOD");
  EXPECT_TRUE(good["last_good_poll"].is_string()) << good.dump();
  EXPECT_EQ(good["consecutive_failed_polls"], 0) << good.dump();
  EXPECT_EQ(good["last_error"], "") << good.dump();
  const nlohmann::json mute = row(all, "AHU-MUTE");
  EXPECT_TRUE(mute["last_good_poll"].is_null()) << mute.dump();
  EXPECT_GE(mute["consecutive_failed_polls"].get<int>(), 1) << mute.dump();
  EXPECT_EQ(mute["polls"]["ok"], 0) << mute.dump();
  EXPECT_EQ(mute["last_error"], "no answer within 5000 ms") << mute.dump();
  const nlohmann::json bad = row(all, "AHU-BADC");
  EXPECT_TRUE(bad["last_good_poll"].is_null()) << bad.dump();
  EXPECT_EQ(bad["polls"]["ok"], 0) << bad.dump();
  EXPECT_THAT(bad["last_error"].get<std::string>(), HasSubstr("crc")) << bad.dump();

  // The gateway's counts hold the rows' counts, and those of closed connections (the
  // dropping unit's ok polls); no closed connection had a timeout or a bad CRC.
  for (const char* outcome : {"ok", "timeout", "crc_error"}) {
    int rows = 0;
    for (const auto& t : all["terminals"]) rows += t["polls"][outcome].get<int>();
    const std::string series = std::string("ahu_gateway_polls_total{outcome=\"") + outcome + "\"}";
    if (outcome != std::string("ok")) {
      EXPECT_LE(Sample(m1, series), rows) << outcome;
    }
    EXPECT_GE(Sample(m2, series), rows) << outcome;
  }
  EXPECT_GE(Sample(m2, "ahu_gateway_poll_lateness_seconds_count"), 4);
  EXPECT_GE(Sample(m2, "ahu_gateway_terminals_connected"), 4);
  EXPECT_EQ(Sample(m2, "ahu_gateway_accept_errors_total{kind=\"descriptors\"}"), 0);

  // Uplink: a devLogin for each connection that registered, all acknowledged; the good
  // unit's reports; nothing dropped.
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = Get("/metrics").body;
        const double logins =
            Sample(metrics, "ahu_gateway_uplink_published_total{message=\"devLogin\"}");
        return logins >= 4 &&
               Sample(metrics, "ahu_gateway_uplink_acknowledged_total{message=\"devLogin\"}") ==
                   logins &&
               Sample(metrics, "ahu_gateway_uplink_acknowledged_total{message=\"devSend\"}") >= 1;
      },
      30s))
      << metrics;
  for (const char* message : {"devLogin", "devLogout", "devSend"}) {
    for (const char* reason : {"not_connected", "store_full"}) {
      EXPECT_EQ(Sample(metrics, std::string("ahu_gateway_uplink_dropped_total{message=\"") +
                                    message + "\",reason=\"" + reason + "\"}"),
                0)
          << message << " " << reason;
    }
  }
  EXPECT_EQ(Sample(metrics, "ahu_gateway_mqtt_connection_attempts_total"), 1);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_mqtt_connection_losses_total"), 0);
  EXPECT_GE(Sample(metrics, "ahu_gateway_mqtt_stored_messages"), 0);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_store_enabled"), 0);  // no Nimbra.StoreDir
}

// Clients that open connections and send nothing, or their request a byte at a time, from
// the probe's address and from others: the probes are answered all the same.
TEST_F(StatusEndpoint, TheProbesAnswerWithEveryConnectionHeld) {
  auto open = [&](const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(static_cast<uint16_t>(statusPort_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const std::string from = "127.0.0." + std::to_string(1 + i % 20);
    held.push_back(open(from.c_str()));
    if (i % 2 == 1) {
      const ssize_t n = ::send(held.back(), "GET /metrics HTTP/1.1\r\n", 10, MSG_NOSIGNAL);
      EXPECT_EQ(n, 10);
    }
  }
  // 100 connections from 20 addresses, 5 each: within the 8 of one address, beyond the 64
  // of all; once the endpoint has taken them all, 36 have given way to others.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Sample(Get("/metrics").body, "ahu_gateway_status_connections_refused_total") >= 36;
      },
      10s));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Get("/healthz").status, 200);
    EXPECT_EQ(Get("/readyz").status, 200);
  }
  for (int fd : held) ::close(fd);
}

TEST_F(StatusEndpoint, ReadinessFollowsTheBrokerAndHealthTheLoop) {
  EXPECT_EQ(Get("/readyz").status, 200);
  EXPECT_EQ(Get("/readyz").body, "ready\n");

  platform_.Stop();
  ahu::testing::HttpAnswer ready;
  ASSERT_TRUE(WaitUntil([&] { return (ready = Get("/readyz")).status == 503; }, 30s));
  EXPECT_THAT(ready.body, HasSubstr("MQTT session not up: "));
  EXPECT_THAT(ready.body, Not(HasSubstr("terminal listener")));
  // Without the platform's check, as a balancer asks when the platform is down everywhere.
  const ahu::testing::HttpAnswer withoutPlatform = Get("/readyz?exclude=mqtt");
  EXPECT_EQ(withoutPlatform.status, 200) << withoutPlatform.body;
  EXPECT_EQ(Sample(Get("/metrics").body, "ahu_gateway_mqtt_session_up"), 0);
  // The loop still turns.
  EXPECT_EQ(Get("/healthz").status, 200);

  platform_.Start();
  ASSERT_TRUE(WaitUntil([&] { return Get("/readyz").status == 200; }, 60s)) << Get("/readyz").body;
  EXPECT_EQ(Sample(Get("/metrics").body, "ahu_gateway_mqtt_session_up"), 1);
}

}  // namespace
