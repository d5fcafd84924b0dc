// The drain with the gateway binary: SIGUSR1 makes /readyz answer 503 "draining", closes
// the terminal listener, and closes the units' connections at Server.DrainRate a second,
// each announced gone (devLogout); when the last is gone one record says so, and the
// gateway runs on until it is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/door/door_fixture.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

TEST(DrainGatewayTest, SigusrOneDrainsTheTerminalsAtTheRateAndTheGatewayRunsOn) {
  PlatformSim platform;
  GatewaySettings settings;
  settings.serverLines = {"DrainRate = 2"};
  GatewayWithStatus gw(platform, settings);
  ASSERT_TRUE(gw.Up());
  const std::vector<std::string> ids = {"AHU-1", "AHU-2", "AHU-3", "AHU-4"};
  UnitSim units(UNIT_SIM_BIN, gw->port(), ids, {"--retry-ms", "200"});
  for (const auto& id : ids) {
    ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devLogin", id).empty(); }, 30s)) << id;
  }
  ASSERT_TRUE(WaitUntil([&] { return gw.Get("/readyz").status == 200; }, 10s));

  gw->process().Signal(SIGUSR1);
  const auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(gw->WaitForCount("draining: the terminal listener is closed; 4 terminal", 1, 5s))
      << gw->Stdout();
  const auto ready = gw.Get("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(Sample(gw.Get("/metrics").body, "ahu_gateway_draining"), 1);
  EXPECT_FALSE(Accepting(gw->port()));

  // Two a second: the four units are gone within about 1.5 s, one after another, each
  // announced gone once; the units dial again and find nothing to take them.
  ASSERT_TRUE(gw->WaitForCount("drained: no terminal connection is left", 1, 10s)) << gw->Stdout();
  std::vector<std::chrono::system_clock::time_point> gone;
  for (const auto& id : ids) {
    const auto logouts = platform.Uplink("devLogout", id);
    ASSERT_EQ(logouts.size(), 1u) << id;
    gone.push_back(logouts[0].time);
  }
  std::sort(gone.begin(), gone.end());
  EXPECT_GE(SecondsBetween(gone.front(), gone.back()), 1.3);  // 3 steps of 0.5 s
  EXPECT_LT(SecondsBetween(sent, gone.back()), 5.0);

  // It runs on, still not ready, until it is stopped.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(gw->process().Running());
  EXPECT_EQ(gw.Get("/healthz").status, 200);
  EXPECT_EQ(gw.Get("/readyz").status, 503);
  gw->process().Signal(SIGUSR1);  // a second one changes nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw->Count("draining: the terminal listener is closed"), 1u);
  EXPECT_EQ(gw->process().Stop(10s), 0);
  EXPECT_EQ(gw->Stderr(), "");
}

}  // namespace
}  // namespace ahu::testing
