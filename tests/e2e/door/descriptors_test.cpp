// The descriptor reserve: terminal connections that never send a byte, as many as the
// open-file limit would hold, leave the gateway its own links. The gateway runs with a
// low limit of open files; the test holds more idle connections than the cap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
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
using ahu::testing::WaitUntil;

// A connection to 127.0.0.1:port that sends nothing; -1 when connecting failed.
int IdleConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the gateway ended the connection (end of stream or reset) rather than keeping it.
bool Ended(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(DescriptorReserveTest, IdleConnectionsAtTheCapLeaveTheGatewayItsOwnLinks) {
  PlatformSim platform;
  const int statusPort = FreePort();
  GatewaySettings settings;
  settings.serverLines = {"Threads = 2",
                          "StatusAddr = \"127.0.0.1:" + std::to_string(statusPort) + "\""};
  settings.openFileLimit = 200;
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), FreePort(), settings);
  ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
  ASSERT_TRUE(gw.process().WaitForOutput("status endpoint listening on", 5s)) << gw.Stdout();
  const std::string url = "http://127.0.0.1:" + std::to_string(statusPort);

  std::smatch found;
  const std::string out = gw.Stdout();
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
    const int fd = IdleConnection(gw.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::string metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = HttpGet(url + "/metrics").body;
        // The sessions' rows are made on their io threads, after the listener counted
        // the connection: both figures are waited for.
        return Sample(metrics, "ahu_gateway_terminals_refused_total{reason=\"max_connections\"}") ==
                   kBeyond &&
               Sample(metrics, "ahu_gateway_terminals_connected") == cap;
      },
      20s))
      << metrics << gw.Stdout();
  EXPECT_EQ(Sample(metrics, "ahu_gateway_terminals_connected"), cap);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_accept_errors_total{kind=\"descriptors\"}"), 0);
  int ended = 0;
  for (const int fd : idle) ended += Ended(fd) ? 1 : 0;
  EXPECT_EQ(ended, kBeyond);
  // One record for the first refusal; the rest came within the second after it.
  EXPECT_TRUE(gw.WaitForCount("terminal connection closed at once", 1, 5s)) << gw.Stdout();
  EXPECT_LE(gw.Count("terminal connection closed at once"), 3u);

  // The platform goes away and comes back: the gateway authenticates again and opens a
  // new MQTT session, while the terminals still hold the cap.
  platform.Stop();
  platform.Start();
  EXPECT_TRUE(gw.WaitForCount(kOnline, 2, 30s)) << gw.Stdout();
  const auto health = HttpGet(url + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(HttpGet(url + "/readyz").status, 200);
  EXPECT_EQ(gw.Count("Too many open files"), 0u) << gw.Stdout();

  for (const int fd : idle) ::close(fd);
}

}  // namespace
