// The gateway binary losing its MQTT session: the broker closing the connection, and the
// whole platform stopping and coming back on the same ports while a unit reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::CountOf;
using ahu::testing::kOnline;
using ahu::testing::SecondsBetween;
using ahu::testing::UnitSim;
using ahu::testing::UplinkEntry;
using ahu::testing::WaitUntil;
using Clock = std::chrono::system_clock;

using BrokerTest = ahu::testing::ConnectedGatewayTest;

TEST_F(BrokerTest, DroppedByTheBrokerReconnectsWithAFreshAuthentication) {
  platform_.Post("/sim/disconnect", "{}");
  ASSERT_TRUE(gw_->WaitForCount(kOnline, 2, 10s)) << gw_->Stdout();

  EXPECT_EQ(gw_->Count("[NIMBRA-SDK]与平台断开连接["), 1u) << gw_->Stdout();
  // Start-up, the first connection and the reconnection each authenticated, and the
  // broker admits only the latest token.
  EXPECT_EQ(gw_->Count("[NIMBRA-SDK]网关认证结果:"), 3u);
  EXPECT_EQ(CountOf(platform_.process().Stdout(), "authenticated device id"), 3u);
  EXPECT_EQ(platform_.GetData("/sim/gateways").size(), 1u);
}

// While the broker is gone the gateway keeps polling; the reports it publishes then wait
// in the MQTT session's store and reach the platform after the reconnection.
TEST_F(BrokerTest, PlatformRestartLosesNoStatusReport) {
  UnitSim units(UNIT_SIM_BIN, gw_->port(), {"roof"}, {"--no-retry"});
  ASSERT_TRUE(units.WaitConnected("roof", 10s)) << units.Stdout();
  std::vector<UplinkEntry> before;
  ASSERT_TRUE(WaitUntil(
      [&] {
        before = platform_.Uplink("devSend", "roof");
        return before.size() >= 2;
      },
      30s))
      << gw_->Stdout();

  // Down from 7 s after a report for 5 s: the next poll falls inside.
  std::this_thread::sleep_until(before[1].time + 7s);
  platform_.Stop();
  const auto down = Clock::now();
  const std::size_t payloadsBefore = gw_->Payloads().size();
  ASSERT_TRUE(WaitUntil([&] { return gw_->Payloads().size() > payloadsBefore; }, 8s))
      << "no poll while the platform was down\n"
      << gw_->Stdout();
  std::this_thread::sleep_until(down + 5s);
  platform_.Start();
  const auto up = Clock::now();

  ASSERT_TRUE(gw_->WaitForCount(kOnline, 2, 30s)) << gw_->Stdout();
  EXPECT_EQ(gw_->Count("[NIMBRA-SDK]与平台断开连接["), 1u) << gw_->Stdout();
  // The restarted platform issued a new token, and the session uses it.
  EXPECT_THAT(platform_.process().Stdout(), ::testing::HasSubstr("authenticated device id"));
  EXPECT_EQ(platform_.GetData("/sim/gateways").size(), 1u);

  // Every report the gateway printed reaches the platform, those from the outage after
  // the restart.
  const auto printed = gw_->Payloads();
  auto missing = [&] {
    std::set<std::string> received;
    for (const auto& entry : platform_.Uplink("devSend", "roof"))
      received.insert(entry.message.dump());
    std::vector<std::string> lost;
    for (const auto& payload : printed) {
      if (!received.count(payload)) lost.push_back(payload);
    }
    return lost;
  };
  EXPECT_TRUE(WaitUntil([&] { return missing().empty(); }, 10s))
      << ::testing::PrintToString(missing());

  const auto reports = platform_.Uplink("devSend", "roof");
  const auto outage = printed.at(payloadsBefore);
  auto arrival = std::find_if(reports.begin(), reports.end(),
                              [&](const UplinkEntry& r) { return r.message.dump() == outage; });
  ASSERT_NE(arrival, reports.end());
  EXPECT_GE(SecondsBetween(up, arrival->time), 0.0);

  // Polls went on every 10 s throughout: no gap in the gateway's own time stamps.
  std::set<int64_t> stamps;
  for (const auto& r : reports) stamps.insert(r.message["timestamp"].get<int64_t>());
  for (auto it = stamps.begin(); std::next(it) != stamps.end(); ++it) {
    EXPECT_LE(*std::next(it) - *it, 11) << "reports missing after " << *it;
  }
}

}  // namespace
