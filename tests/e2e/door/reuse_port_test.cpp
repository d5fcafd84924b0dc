// Two gateway processes share one terminal port (Server.ReusePort): the kernel hands each
// some of the terminals, and each serves its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

TEST(ReusePortTest, TwoGatewaysOnOnePortBothTakeTerminals) {
  PlatformSim platform;
  const int port = FreePort();
  std::vector<std::unique_ptr<GatewayProcess>> gateways;
  for (const char* code : {"gw-a", "gw-b"}) {
    GatewaySettings settings;
    settings.deviceCode = code;
    settings.serverLines = {"ReusePort = true"};
    gateways.push_back(
        std::make_unique<GatewayProcess>(AHU_GATEWAY_BIN, platform.url(), port, settings));
    ASSERT_TRUE(gateways.back()->process().WaitForOutput(kOnline, 20s))
        << gateways.back()->Stdout();
  }
  // Each terminal's connection goes to one of them by a hash of its addresses: with 24,
  // the chance that one gateway gets none is 2 in 2^24.
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back("AHU-" + std::to_string(i));
  UnitSim units(UNIT_SIM_BIN, port, ids);
  const std::string accepted = "新的设备接入:127.0.0.1:";
  EXPECT_TRUE(WaitUntil(
      [&] { return gateways[0]->Count(accepted) + gateways[1]->Count(accepted) == ids.size(); },
      20s))
      << gateways[0]->Stdout() << gateways[1]->Stdout();
  EXPECT_GT(gateways[0]->Count(accepted), 0u);
  EXPECT_GT(gateways[1]->Count(accepted), 0u);
  EXPECT_TRUE(gateways[1]->process().Running());
}

// Without it, the second gateway cannot listen and stops as a port in use stops it.
TEST(ReusePortTest, WithoutItTheSecondGatewayCannotListen) {
  PlatformSim platform;
  const int port = FreePort();
  GatewaySettings first;
  first.serverLines = {"ReusePort = true"};
  GatewayProcess a(AHU_GATEWAY_BIN, platform.url(), port, first);
  ASSERT_TRUE(a.process().WaitForOutput(kOnline, 20s)) << a.Stdout();
  GatewaySettings second;
  second.deviceCode = "gw-b";
  GatewayProcess b(AHU_GATEWAY_BIN, platform.url(), port, second);
  EXPECT_EQ(b.process().Wait(20s), 2) << b.Stdout();
  EXPECT_NE(b.Stderr().find("Address already in use"), std::string::npos) << b.Stderr();
}

}  // namespace
}  // namespace ahu::testing
