// Terminals on the gateway binary: announcement, periodic status reports, a closed
// connection, two terminals with one identifier, and shutdown with units connected. The
// gateway runs with its real timings (first poll 10 s after a connection, then every
// 10 s), so every test waits for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::GatewayProcess;
using ahu::testing::KeysOf;
using ahu::testing::RegisterWrite;
using ahu::testing::SecondsBetween;
using ahu::testing::StatusKeys;
using ahu::testing::UnitSim;
using ahu::testing::UplinkEntry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Settings registers of a simulated unit that nothing has written yet, as reported.
const std::map<std::string, int>& UnitDefaults() {
  static const std::map<std::string, int> values = {{"power", 1},
                                                    {"mode", 1},
                                                    {"new_fan", 1},
                                                    {"fan_speed", 3},
                                                    {"set_temp", 24},
                                                    {"fan_gate_one", 1},
                                                    {"fan_gate_two", 1},
                                                    {"fan_gate_three", 0},
                                                    {"fan_gate_four", 1},
                                                    {"fan_gate_five", 0},
                                                    {"fan_gate_one_level", 3},
                                                    {"fan_gate_two_level", 0},
                                                    {"fan_gate_three_level", 0},
                                                    {"fan_gate_four_level", 2},
                                                    {"fan_gate_five_level", 0}};
  return values;
}

// Registers of every status answer that the gateway logged receiving ("收到数据：" and
// the hex dump of 02 03 A8, 168 register bytes, CRC), oldest first.
std::vector<std::vector<int>> StatusAnswersOnTheWire(const GatewayProcess& gw) {
  std::vector<std::vector<int>> answers;
  for (const auto& record : gw.Find("收到数据：0203A8")) {
    const auto hex = record.text.substr(record.text.find("0203A8"));
    if (hex.size() < 346) continue;
    std::vector<int> regs;
    for (int r = 0; r < 84; ++r) regs.push_back(std::stoi(hex.substr(6 + 4 * r, 4), nullptr, 16));
    answers.push_back(std::move(regs));
  }
  return answers;
}

class UnitsTest : public ahu::testing::ConnectedGatewayTest {
 protected:
  std::unique_ptr<UnitSim> Units(const std::vector<std::string>& ids,
                                 const std::vector<std::string>& extra = {"--no-retry"}) {
    auto units = std::make_unique<UnitSim>(UNIT_SIM_BIN, gw_->port(), ids, extra);
    for (const auto& id : ids) EXPECT_TRUE(units->WaitConnected(id, 10s)) << units->Stdout();
    return units;
  }

  // Waits until the platform holds `count` messages with `action` about `id`.
  std::vector<UplinkEntry> WaitForUplink(const std::string& action, const std::string& id,
                                         std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<UplinkEntry> found;
    ahu::testing::WaitUntil(
        [&] {
          found = platform_.Uplink(action, id);
          return found.size() >= count;
        },
        timeout);
    return found;
  }
};

TEST_F(UnitsTest, AnnouncedAboutTenSecondsAfterConnectingThenReportedEveryTenSeconds) {
  auto units = Units({"hall-1"});
  ASSERT_TRUE(gw_->WaitForCount("新的设备接入:", 1, 5s));
  const auto accepted = gw_->Find("新的设备接入:").at(0).time;

  auto reports = WaitForUplink("devSend", "hall-1", 2, 30s);
  ASSERT_EQ(reports.size(), 2u) << gw_->Stdout();
  auto logins = platform_.Uplink("devLogin", "hall-1");
  ASSERT_EQ(logins.size(), 1u);

  // devLogin: once the first poll has been written, about 10 s after the connection.
  const auto& login = logins[0];
  EXPECT_GE(SecondsBetween(accepted, login.time), 8.0);
  EXPECT_LE(SecondsBetween(accepted, login.time), 14.0);
  EXPECT_THAT(KeysOf(login.message),
              ElementsAre("action", "msgId", "deviceCode", "subDeviceId", "timestamp"));
  EXPECT_EQ(login.message["msgId"], 1);
  EXPECT_EQ(login.message["deviceCode"], "gw-e2e");
  EXPECT_EQ(login.clientId, platform_.GetData("/sim/gateways").at(0).at("clientId"));

  // The answer to that first poll follows at once, the next one 10 s later.
  EXPECT_LE(SecondsBetween(login.time, reports[0].time), 1.5);
  const double period = SecondsBetween(reports[0].time, reports[1].time);
  EXPECT_GE(period, 9.5);
  EXPECT_LE(period, 11.5);

  // Standard output has a writer thread of its own: a line may reach it a moment after
  // the platform has the message.
  ASSERT_TRUE(gw_->WaitForCount("payload:", 2, 5s)) << gw_->Stdout();
  const auto payloads = gw_->Payloads();
  const auto wire = StatusAnswersOnTheWire(*gw_);
  ASSERT_GE(payloads.size(), 2u);
  ASSERT_GE(wire.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    const auto& m = reports[i].message;
    EXPECT_THAT(KeysOf(m),
                ElementsAre("action", "msgId", "subDeviceId", "deviceCode", "timestamp", "data"));
    EXPECT_EQ(m["deviceCode"], "gw-e2e");
    EXPECT_EQ(m["data"]["cmd"], "status");
    // The platform got exactly what the gateway printed.
    EXPECT_EQ(m.dump(), payloads[i]);
    const auto& params = m["data"]["params"];
    EXPECT_THAT(KeysOf(params), ElementsAreArray(StatusKeys()));
    for (const auto& [key, value] : UnitDefaults()) EXPECT_EQ(params[key], value) << key;
    // The readings change every second: compare them with the answer's registers.
    EXPECT_EQ(params["temperature"], wire[i][27]);
    EXPECT_EQ(params["humidity"], wire[i][28]);
    EXPECT_EQ(params["air_quality"], wire[i][35]);
    EXPECT_EQ(params["co2"], wire[i][36]);
    const auto sent =
        std::chrono::system_clock::time_point(std::chrono::seconds(m["timestamp"].get<int64_t>()));
    EXPECT_LE(std::abs(SecondsBetween(sent, reports[i].time)), 2.0);
  }
  EXPECT_TRUE(platform_.Uplink("devLogout").empty());
}

TEST_F(UnitsTest, ClosedConnectionIsAnnouncedGoneAtTheNextPoll) {
  auto units = Units({"lab-2"});
  ASSERT_EQ(WaitForUplink("devSend", "lab-2", 1, 20s).size(), 1u) << gw_->Stdout();
  ASSERT_EQ(units->Stop(), 0);
  const auto closed = std::chrono::system_clock::now();

  // The gateway reads only after it writes, so it learns of the close at its next poll.
  auto logouts = WaitForUplink("devLogout", "lab-2", 1, 15s);
  ASSERT_EQ(logouts.size(), 1u) << gw_->Stdout();
  const auto& logout = logouts[0];
  EXPECT_LE(SecondsBetween(closed, logout.time), 11.5);
  EXPECT_THAT(KeysOf(logout.message),
              ElementsAre("action", "msgId", "deviceCode", "subDeviceId", "timestamp"));
  EXPECT_EQ(logout.message["deviceCode"], "gw-e2e");
  EXPECT_EQ(logout.message["msgId"], 1);
  EXPECT_TRUE(gw_->WaitForCount("客户端断开:lab-2", 1, 2s));

  // The platform no longer lists the unit, and nothing more is reported for it.
  ASSERT_TRUE(ahu::testing::WaitUntil(
      [&] { return platform_.GetData("/sim/devices").dump().find("lab-2") == std::string::npos; },
      5s))
      << platform_.GetData("/sim/devices");
  for (const auto& report : platform_.Uplink("devSend", "lab-2")) {
    EXPECT_LT(report.seq, logout.seq);
  }
}

// A terminal that reconnects while its old connection is still open: the older session
// closing leaves the newer one announced and reachable; the newer one closing announces
// the unit gone.
TEST_F(UnitsTest, TwoTerminalsWithOneIdentifierOnlyTheNewerOnesCloseLogsOut) {
  auto older = Units({"twin"});
  std::this_thread::sleep_for(2s);
  auto newer = Units({"twin"});
  ASSERT_EQ(WaitForUplink("devLogin", "twin", 2, 20s).size(), 2u) << gw_->Stdout();

  ASSERT_EQ(older->Stop(), 0);
  ASSERT_TRUE(gw_->WaitForCount("客户端断开:twin", 1, 15s)) << gw_->Stdout();
  EXPECT_TRUE(platform_.Uplink("devLogout", "twin").empty());

  platform_.SendCommand("twin", "setTemp", nlohmann::json{{"temp", 27}});
  ASSERT_TRUE(ahu::testing::WaitUntil([&] { return !newer->Writes().empty(); }, 8s))
      << gw_->Stdout();
  EXPECT_THAT(newer->Writes(), ElementsAre(RegisterWrite{"twin", 14, 27}));
  ASSERT_TRUE(ahu::testing::WaitUntil(
      [&] {
        auto reports = platform_.Uplink("devSend", "twin");
        return !reports.empty() && reports.back().message["data"]["params"]["set_temp"] == 27;
      },
      5s));
  EXPECT_TRUE(platform_.Uplink("devLogout", "twin").empty());

  ASSERT_EQ(newer->Stop(), 0);
  auto logouts = WaitForUplink("devLogout", "twin", 1, 15s);
  ASSERT_EQ(logouts.size(), 1u) << gw_->Stdout();
  EXPECT_EQ(logouts[0].message["deviceCode"], "gw-e2e");
  EXPECT_TRUE(gw_->WaitForCount("客户端断开:twin", 2, 2s));
}

// A unit whose answers leave in two writes 300 ms apart: the gateway keeps the first part
// and completes it with the one receive after its next frame, so each answer is reported
// one poll late. A unit whose answers fail their CRC is announced but never reported.
TEST_F(UnitsTest, SplitAnswerIsReportedAtTheNextPollBadCrcAnswerNever) {
  auto units = Units({"split-1", "bad-1"},
                     {"--fault", "split-1:split", "--fault", "bad-1:badcrc", "--no-retry"});
  auto logins = WaitForUplink("devLogin", "split-1", 1, 20s);
  ASSERT_EQ(logins.size(), 1u) << gw_->Stdout();
  ASSERT_EQ(WaitForUplink("devLogin", "bad-1", 1, 5s).size(), 1u) << gw_->Stdout();

  auto reports = WaitForUplink("devSend", "split-1", 1, 20s);
  ASSERT_EQ(reports.size(), 1u) << gw_->Stdout() << units->Stdout();
  EXPECT_GE(SecondsBetween(logins[0].time, reports[0].time), 8.0);
  const auto& params = reports[0].message["data"]["params"];
  EXPECT_THAT(KeysOf(params), ElementsAreArray(StatusKeys()));
  for (const auto& [key, value] : UnitDefaults()) EXPECT_EQ(params[key], value) << key;

  // By now bad-1 has answered two polls, both dropped on their CRC.
  EXPECT_TRUE(gw_->WaitForCount("处理数据失败:modbus: response crc", 2, 3s)) << gw_->Stdout();
  EXPECT_TRUE(platform_.Uplink("devSend", "bad-1").empty());
}

TEST_F(UnitsTest, OrderlyShutdownWithUnitsConnectedExitsZeroWithoutLogouts) {
  auto units = Units({"north", "south"}, {});
  ASSERT_EQ(WaitForUplink("devSend", "north", 1, 20s).size(), 1u) << gw_->Stdout();
  ASSERT_EQ(WaitForUplink("devSend", "south", 1, 5s).size(), 1u) << gw_->Stdout();

  gw_->process().Signal(SIGTERM);
  ASSERT_EQ(gw_->process().Wait(5s), 0);
  EXPECT_EQ(gw_->Stderr(), "");

  // The broker sees the session end; the sub-devices were never announced gone.
  EXPECT_TRUE(
      ahu::testing::WaitUntil([&] { return platform_.GetData("/sim/gateways").empty(); }, 5s));
  EXPECT_TRUE(platform_.Uplink("devLogout").empty());
  EXPECT_THAT(gw_->Stdout(), ::testing::Not(HasSubstr("客户端断开")));
}

}  // namespace
