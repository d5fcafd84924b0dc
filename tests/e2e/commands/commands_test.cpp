// Platform commands through the gateway binary to a simulated unit: the register each one
// writes, whether a status poll follows the write at once, and what the platform sees in
// the next status report. The gateway handles one command at a time and holds the next
// one back by 5 s, so each test runs a short table of commands on its own gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
using ahu::testing::RegisterWrite;
using ahu::testing::SecondsBetween;
using ahu::testing::UnitSim;
using ahu::testing::UplinkEntry;
using ahu::testing::WaitUntil;
using Clock = std::chrono::system_clock;

const std::string kUnit = "ahu-cmd";

struct CommandCase {
  std::string cmd;
  nlohmann::json params;
  int reg;     // the one register the unit sees written
  int value;   // and its new value
  bool polls;  // a status poll follows the write at once
  // Fields of the first status report after the write.
  std::map<std::string, int> reported;
};

// With one io thread and with two: there the command crosses from the cloud link's thread
// to the session's.
class CommandsTest : public ahu::testing::ThreadedGatewayTest {
 protected:
  void SetUp() override {
    ThreadedGatewayTest::SetUp();
    if (HasFatalFailure()) return;
    units_ = std::make_unique<UnitSim>(UNIT_SIM_BIN, gw_->port(), std::vector<std::string>{kUnit},
                                       std::vector<std::string>{"--no-retry"});
    ASSERT_TRUE(units_->WaitConnected(kUnit, 10s)) << units_->Stdout();
    // Commands find the unit once it is registered, with its first status report.
    ASSERT_TRUE(WaitUntil([&] { return !Reports().empty(); }, 20s)) << gw_->Stdout();
    firstReport_ = Reports().at(0).time;
  }

  std::vector<UplinkEntry> Reports() const { return platform_.Uplink("devSend", kUnit); }

  // The regular polls come every 10 s after the first report. A command is sent only
  // from 0.5 s after one of them to 3.5 s before the next, so that the report its poll
  // brings (or the absence of one) cannot be mistaken for a regular one.
  void WaitClearOfRegularPolls() const {
    WaitUntil(
        [&] {
          double phase = std::fmod(SecondsBetween(firstReport_, Clock::now()), 10.0);
          return phase >= 0.5 && phase <= 6.5;
        },
        10s);
  }

  // When the gateway's handler took the command: its debug record "指令:...".
  Clock::time_point Handled(std::size_t nth) const {
    auto records = gw_->Find("指令:");
    return records.at(nth).time;
  }

  void Run(const std::vector<CommandCase>& cases) {
    std::vector<Clock::time_point> handled;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.cmd + " " + c.params.dump());
      // The previous command's 5 s hold has ended.
      ASSERT_TRUE(gw_->WaitForCount("command message write timeout", i, 12s)) << gw_->Stdout();
      WaitClearOfRegularPolls();
      const auto writesBefore = units_->Writes().size();
      const auto reportsBefore = Reports().size();
      platform_.SendCommand(kUnit, c.cmd, c.params);

      ASSERT_TRUE(WaitUntil([&] { return gw_->Find("指令:").size() > i; }, 5s));
      handled.push_back(Handled(i));
      ASSERT_TRUE(WaitUntil([&] { return units_->Writes().size() > writesBefore; }, 5s))
          << gw_->Stdout() << units_->Stdout();

      if (c.polls) {
        ASSERT_TRUE(WaitUntil([&] { return Reports().size() > reportsBefore; }, 3s))
            << gw_->Stdout();
        EXPECT_LE(SecondsBetween(handled.back(), Reports().at(reportsBefore).time), 1.5);
      } else {
        std::this_thread::sleep_until(handled.back() + 2500ms);
        for (const auto& report : Reports()) {
          EXPECT_FALSE(report.time > handled.back() && report.time < handled.back() + 2500ms)
              << "a status report followed the write: " << report.message.dump();
        }
      }
      // Exactly one register written, whatever the command's parameters held: an
      // operation's frames keep their order, so all its writes came before its poll.
      auto writes = units_->Writes();
      ASSERT_EQ(writes.size(), writesBefore + 1) << units_->Stdout();
      EXPECT_EQ(writes.back(), (RegisterWrite{kUnit, c.reg, c.value}));
    }

    // The platform sees each command's effect in the first report after its write.
    ASSERT_TRUE(WaitUntil([&] { return Reports().back().time > handled.back(); }, 12s));
    const auto reports = Reports();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].cmd + " " + cases[i].params.dump());
      auto next = std::find_if(reports.begin(), reports.end(),
                               [&](const UplinkEntry& r) { return r.time > handled[i]; });
      ASSERT_NE(next, reports.end());
      const auto& params = next->message["data"]["params"];
      for (const auto& [key, value] : cases[i].reported) EXPECT_EQ(params[key], value) << key;
    }
  }

  std::unique_ptr<UnitSim> units_;
  Clock::time_point firstReport_;
};

// Power 1 switches on and polls; any other value switches off without a poll.
TEST_P(CommandsTest, PowerAndMode) {
  Run({
      {"setPower", {{"power", 2}}, 0, 0, false, {{"power", 0}}},
      {"setMode", {{"mode", 2}}, 1, 2, true, {{"power", 0}, {"mode", 2}}},
      {"setPower", {{"power", 1}}, 0, 1, true, {{"power", 1}, {"mode", 2}}},
  });
}

TEST_P(CommandsTest, TemperatureAndFanSpeed) {
  Run({
      {"setPower", {{"power", 0}}, 0, 0, false, {{"power", 0}}},
      {"setTemp", {{"temp", 26}}, 14, 26, true, {{"set_temp", 26}, {"power", 0}}},
      {"setFanLevel", {{"speed", 4}}, 4, 4, true, {{"fan_speed", 4}, {"set_temp", 26}}},
  });
}

// setFan writes the bit of the highest valve set to 1 (valve4: 8) and does not poll;
// bit 0x08 of register 5 is reported as fan gate five.
TEST_P(CommandsTest, ValvesNewFanAndGateLevel) {
  Run({
      {"setFan",
       {{"valve2", 1}, {"valve4", 1}},
       5,
       8,
       false,
       {{"fan_gate_five", 8}, {"fan_gate_three", 0}, {"fan_gate_one", 1}}},
      {"setNewFan", {{"mode", 2}}, 2, 2, true, {{"new_fan", 2}, {"fan_gate_five", 8}}},
      {"setFanValue",
       {{"fan_valve", "04"}, {"value", 45}},
       9,
       45,
       true,
       {{"fan_gate_four_level", 45}, {"fan_gate_four", 1}, {"new_fan", 2}}},
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, CommandsTest, ::testing::Values(1, 2), ahu::testing::ThreadsName);

}  // namespace
