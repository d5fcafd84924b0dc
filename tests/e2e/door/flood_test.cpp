// Server.MaxConnsPerAddr against a flood: one address (127.0.0.2) opens connections as
// fast as it can for seconds, beside units on other addresses. The flood keeps only its
// allowance; every other connection of it is closed at once and counted; the units keep
// their polls on time throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/e2e/door/door_fixture.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(PerAddressFloodTest, AFloodFromOneAddressLeavesTheOthersPollsOnTime) {
  PlatformSim platform;
  constexpr int kAllowed = 5;
  GatewaySettings settings;
  settings.runMode = "info";  // the flood's accepts are not logged one by one
  settings.serverLines = {"Threads = 2", "MaxConnsPerAddr = " + std::to_string(kAllowed)};
  GatewayWithStatus gw(platform, settings);
  ASSERT_TRUE(gw.Up());
  const std::vector<std::string> ids = {"AHU-1", "AHU-2", "AHU-3"};
  UnitSim units(UNIT_SIM_BIN, gw->port(), ids);
  for (const auto& id : ids) {
    ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devSend", id).empty(); }, 30s))
        << id << "\n"
        << gw->Stdout();
  }

  // The flood: for 12 s, 1,000 connections a second from 127.0.0.2, each held until the
  // gateway ends it.
  constexpr int kRate = 1000;
  const auto floodStart = Clock::now();
  std::vector<int> open;
  int attempts = 0;
  while (Clock::now() - floodStart < 12s) {
    std::this_thread::sleep_until(floodStart + attempts * 1s / kRate);
    const int fd = ConnectFrom("127.0.0.2", gw->port());
    ASSERT_GE(fd, 0) << "after " << attempts;
    ++attempts;
    open.push_back(fd);
    if (open.size() > 200) {
      std::erase_if(open, [](int f) { return Ended(f) ? (::close(f), true) : false; });
    }
  }
  const auto floodEnd = Clock::now();
  std::erase_if(open, [](int f) { return Ended(f, 2000) ? (::close(f), true) : false; });
  EXPECT_EQ(open.size(), static_cast<std::size_t>(kAllowed));
  EXPECT_GT(attempts, 10 * kRate);

  std::string metrics;
  EXPECT_TRUE(WaitUntil(
      [&] {
        metrics = gw.Get("/metrics").body;
        return Sample(metrics,
                      "ahu_gateway_terminals_refused_total{reason=\"max_conns_per_addr\"}") ==
               attempts - kAllowed;
      },
      10s))
      << metrics;
  // At most one record a second (and the first), however many were refused.
  const auto records = gw->Find("connections are open from 127.0.0.2 as Server.MaxConnsPerAddr");
  EXPECT_GE(records.size(), 1u);
  EXPECT_LE(records.size(), 14u);

  // The units were polled every 10 s through it all: no gap between their reports.
  for (const auto& id : ids) {
    const auto reports = platform.Uplink("devSend", id);
    int during = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
      EXPECT_LT(SecondsBetween(reports[i - 1].time, reports[i].time), 11.0)
          << id << " report " << i;
      if (reports[i].time > floodStart && reports[i].time < floodEnd) ++during;
    }
    EXPECT_GE(during, 1) << id;
  }
  std::printf("flood: %d connections from one address in %.1f s, %d kept\n", attempts,
              SecondsBetween(floodStart, floodEnd), kAllowed);
  for (const int fd : open) ::close(fd);
}

}  // namespace
}  // namespace ahu::testing
