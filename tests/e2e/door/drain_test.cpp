// The drain with the gateway binary: SIGUSR1 makes /readyz answer 503 "draining", closes
// the terminal listener, and closes the units' connections at Server.DrainRate a second,
// each announced gone (devLogout); when the last is gone one record says so, and the
// gateway runs on until it is stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::FreePort;
using ahu::testing::GatewayProcess;
using ahu::testing::GatewaySettings;
using ahu::testing::HttpGet;
using ahu::testing::kOnline;
using ahu::testing::PlatformSim;
using ahu::testing::Sample;
using ahu::testing::SecondsBetween;
using ahu::testing::UnitSim;
using ahu::testing::WaitUntil;

bool Accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

TEST(DrainTest, SigusrOneDrainsTheTerminalsAtTheRateAndTheGatewayRunsOn) {
  PlatformSim platform;
  const int statusPort = FreePort();
  GatewaySettings settings;
  settings.serverLines = {"DrainRate = 2",
                          "StatusAddr = \"127.0.0.1:" + std::to_string(statusPort) + "\""};
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), FreePort(), settings);
  ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
  const std::string url = "http://127.0.0.1:" + std::to_string(statusPort);
  const std::vector<std::string> ids = {"AHU-1", "AHU-2", "AHU-3", "AHU-4"};
  UnitSim units(UNIT_SIM_BIN, gw.port(), ids, {"--retry-ms", "200"});
  for (const auto& id : ids) {
    ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devLogin", id).empty(); }, 30s)) << id;
  }
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(url + "/readyz").status == 200; }, 10s));

  gw.process().Signal(SIGUSR1);
  const auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(gw.WaitForCount("draining: the terminal listener is closed; 4 terminal", 1, 5s))
      << gw.Stdout();
  const auto ready = HttpGet(url + "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(Sample(HttpGet(url + "/metrics").body, "ahu_gateway_draining"), 1);
  EXPECT_FALSE(Accepting(gw.port()));

  // Two a second: the four units are gone within about 1.5 s, one after another, each
  // announced gone once; the units dial again and find nothing to take them.
  ASSERT_TRUE(gw.WaitForCount("drained: no terminal connection is left", 1, 10s)) << gw.Stdout();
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
  EXPECT_TRUE(gw.process().Running());
  EXPECT_EQ(HttpGet(url + "/healthz").status, 200);
  EXPECT_EQ(HttpGet(url + "/readyz").status, 503);
  gw.process().Signal(SIGUSR1);  // a second one changes nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.Count("draining: the terminal listener is closed"), 1u);
  EXPECT_EQ(gw.process().Stop(10s), 0);
  EXPECT_EQ(gw.Stderr(), "");
}

}  // namespace
