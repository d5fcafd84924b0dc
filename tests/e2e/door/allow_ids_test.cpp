// Server.AllowIds with the gateway binary: simulated units of which one is not in the
// list never reach the platform; the list rewritten without a unit takes it off the
// platform (devLogout) within seconds, without a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/door/door_fixture.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

TEST(AllowIdsGatewayTest, UnitsNotInTheListNeverReachThePlatformAndARewriteTakesOneOff) {
  PlatformSim platform;
  TempDir dir;
  const auto ids = dir.path() / "ids.txt";
  WriteFile(ids, "# site 3\nAHU-1\nAHU-2\n");
  GatewaySettings settings;
  settings.serverLines = {"AllowIds = \"" + ids.string() + "\""};
  GatewayWithStatus gw(platform, settings);
  ASSERT_TRUE(gw.Up());
  EXPECT_TRUE(gw->WaitForCount("allows 2 identifier(s) and 0 pattern(s)", 1, 1s)) << gw->Stdout();

  UnitSim units(UNIT_SIM_BIN, gw->port(), {"AHU-1", "AHU-2", "AHU-3"}, {"--retry-ms", "1000"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !platform.Uplink("devLogin", "AHU-1").empty() &&
               !platform.Uplink("devLogin", "AHU-2").empty();
      },
      30s))
      << gw->Stdout();
  EXPECT_TRUE(gw->WaitForCount("registration of AHU-3 refused: not in Server.AllowIds", 1, 10s))
      << gw->Stdout();

  // The list loses AHU-2: its session closes as any other, devLogout included; its unit's
  // next connections are refused like AHU-3's.
  const auto staged = dir.path() / "ids.new";
  WriteFile(staged, "# site 3\nAHU-1\n");
  std::filesystem::rename(staged, ids);
  EXPECT_TRUE(WaitUntil([&] { return !platform.Uplink("devLogout", "AHU-2").empty(); }, 10s))
      << gw->Stdout();
  EXPECT_TRUE(gw->WaitForCount("Server.AllowIds no longer allows 1 registered session(s)", 1, 1s));
  EXPECT_TRUE(gw->WaitForCount("registration of AHU-2 refused", 1, 20s)) << gw->Stdout();

  EXPECT_TRUE(platform.Uplink("devLogin", "AHU-3").empty());
  EXPECT_TRUE(platform.Uplink("devSend", "AHU-3").empty());
  EXPECT_TRUE(platform.Uplink("devLogout", "AHU-1").empty());
  EXPECT_GE(Sample(gw.Get("/metrics").body,
                   "ahu_gateway_terminals_refused_total{reason=\"not_allowed\"}"),
            2);
}

// A list that cannot be read stops the start: the gateway would otherwise take every unit
// it was told to refuse, or none.
TEST(AllowIdsGatewayTest, AnUnreadableListStopsTheStart) {
  PlatformSim platform;
  TempDir dir;
  GatewaySettings settings;
  settings.serverLines = {"AllowIds = \"" + (dir.path() / "missing.txt").string() + "\""};
  GatewayWithStatus gw(platform, settings);
  EXPECT_EQ(gw->process().Wait(20s), 2);
  EXPECT_NE(gw->Stderr().find("Server.AllowIds: " + (dir.path() / "missing.txt").string() +
                              " cannot be read"),
            std::string::npos)
      << gw->Stderr();
}

}  // namespace
}  // namespace ahu::testing
