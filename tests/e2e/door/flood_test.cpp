// Server.MaxConnsPerAddr against a flood: one address (127.0.0.2) opens connections as
// fast as it can for seconds, beside units on other addresses. The flood keeps only its
// allowance; every other connection of it is closed at once and counted; the units keep
// their polls on time throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
using Clock = std::chrono::system_clock;

int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the gateway has ended the connection (waiting at most `wait` for it to say so).
bool Ended(int fd, int waitMs = 0) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

TEST(PerAddressFloodTest, AFloodFromOneAddressLeavesTheOthersPollsOnTime) {
  PlatformSim platform;
  const int statusPort = FreePort();
  constexpr int kAllowed = 5;
  GatewaySettings settings;
  settings.runMode = "info";  // the flood's accepts are not logged one by one
  settings.serverLines = {"Threads = 2", "MaxConnsPerAddr = " + std::to_string(kAllowed),
                          "StatusAddr = \"127.0.0.1:" + std::to_string(statusPort) + "\""};
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), FreePort(), settings);
  ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
  const std::vector<std::string> ids = {"AHU-1", "AHU-2", "AHU-3"};
  UnitSim units(UNIT_SIM_BIN, gw.port(), ids);
  for (const auto& id : ids) {
    ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devSend", id).empty(); }, 30s))
        << id << "\n"
        << gw.Stdout();
  }

  // The flood: for 12 s, 2,000 connections a second from 127.0.0.2, each held until the
  // gateway ends it.
  constexpr int kRate = 2000;
  const auto floodStart = Clock::now();
  std::vector<int> open;
  int attempts = 0;
  while (Clock::now() - floodStart < 12s) {
    std::this_thread::sleep_until(floodStart + attempts * 1s / kRate);
    const int fd = ConnectFrom("127.0.0.2", gw.port());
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

  const std::string url = "http://127.0.0.1:" + std::to_string(statusPort);
  std::string metrics;
  EXPECT_TRUE(WaitUntil(
      [&] {
        metrics = HttpGet(url + "/metrics").body;
        return Sample(metrics,
                      "ahu_gateway_terminals_refused_total{reason=\"max_conns_per_addr\"}") ==
               attempts - kAllowed;
      },
      10s))
      << metrics;
  // At most one record a second (and the first), however many were refused.
  const auto records = gw.Find("connections are open from 127.0.0.2 as Server.MaxConnsPerAddr");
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
