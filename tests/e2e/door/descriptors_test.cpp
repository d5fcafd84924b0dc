// The descriptor reserve: terminal connections that never send a byte, as many as the
// open-file limit would hold, leave the gateway its own links. The gateway runs with a
// low limit of open files; the test holds more idle connections than the cap.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/door/door_fixture.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorReserveTest, IdleConnectionsAtTheCapLeaveTheGatewayItsOwnLinks) {
  PlatformSim platform;
  GatewaySettings settings;
  settings.serverLines = {"Threads = 2"};
  settings.openFileLimit = 200;
  GatewayWithStatus gw(platform, settings);
  ASSERT_TRUE(gw.Up());

  std::smatch found;
  const std::string out = gw->Stdout();
  ASSERT_TRUE(std::regex_search(out, found, std::regex("terminal connections: at most (\\d+) ")))
      << out;
  const int cap = std::stoi(found[1]);
  ASSERT_GT(cap, 20);
  ASSERT_LT(cap, 200 - 64);

  // More idle connections than the cap: those beyond it are closed at once, the others
  // kept (each gets its polls, and answers none).
  constexpr int kBeyond = 30;
  std::vector<int> idle;
  for (int i = 0; i < cap + kBeyond; ++i) {
    const int fd = ConnectFrom("127.0.0.1", gw->port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::string metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = gw.Get("/metrics").body;
        // The sessions' rows are made on their io threads, after the listener counted
        // the connection: both figures are waited for.
        return Sample(metrics, "ahu_gateway_terminals_refused_total{reason=\"max_connections\"}") ==
                   kBeyond &&
               Sample(metrics, "ahu_gateway_terminals_connected") == cap;
      },
      20s))
      << metrics << gw->Stdout();
  EXPECT_EQ(Sample(metrics, "ahu_gateway_terminals_connected"), cap);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_accept_errors_total{kind=\"descriptors\"}"), 0);
  int ended = 0;
  for (const int fd : idle) ended += Ended(fd) ? 1 : 0;
  EXPECT_EQ(ended, kBeyond);
  // One record for the first refusal; the rest came within the second after it.
  EXPECT_TRUE(gw->WaitForCount("terminal connection closed at once", 1, 5s)) << gw->Stdout();
  EXPECT_LE(gw->Count("terminal connection closed at once"), 3u);

  // The platform goes away and comes back: the gateway authenticates again and opens a
  // new MQTT session, while the terminals still hold the cap.
  platform.Stop();
  platform.Start();
  EXPECT_TRUE(gw->WaitForCount(kOnline, 2, 30s)) << gw->Stdout();
  const auto health = gw.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(gw.Get("/readyz").status, 200);
  EXPECT_EQ(gw->Count("Too many open files"), 0u) << gw->Stdout();

  for (const int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace ahu::testing
