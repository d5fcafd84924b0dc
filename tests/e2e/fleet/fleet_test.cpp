// Three gateways behind Debian's HAProxy running the fleet document's configuration
// (docs/haproxy.cfg), the local platform and load terminals: the health checks that decide
// where new terminals go.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/haproxy.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::FreePort;
using ahu::testing::GatewayProcess;
using ahu::testing::GatewaySettings;
using ahu::testing::Haproxy;
using ahu::testing::HttpGet;
using ahu::testing::kOnline;
using ahu::testing::PlatformSim;
using ahu::testing::Process;
using ahu::testing::WaitUntil;

// One gateway of the fleet, with its status endpoint.
struct Member {
  std::unique_ptr<GatewayProcess> gw;
  int statusPort = 0;
  std::string deviceCode;

  ahu::testing::HttpAnswer Get(const std::string& path) const {
    return HttpGet("http://127.0.0.1:" + std::to_string(statusPort) + path);
  }
  // Connections open now, as its metrics count them; -1 without an answer.
  double Connected() const {
    const auto m = Get("/metrics");
    const std::string series = "\nahu_gateway_terminals_connected ";
    const auto at = m.body.find(series);
    return m.status == 200 && at != std::string::npos ? std::stod(m.body.substr(at + series.size()))
                                                      : -1;
  }
};

Member StartMember(const std::string& platformUrl, int index) {
  Member m;
  m.statusPort = FreePort();
  m.deviceCode = "fleet-" + std::to_string(index);
  GatewaySettings s;
  s.runMode = "info";
  s.deviceCode = m.deviceCode;
  s.serverLines = {"StatusAddr = \"127.0.0.1:" + std::to_string(m.statusPort) + "\"",
                   "ProxyProtocol = true"};
  m.gw = std::make_unique<GatewayProcess>(AHU_GATEWAY_BIN, platformUrl, FreePort(), s);
  return m;
}

std::unique_ptr<Haproxy> StartHaproxy(const std::vector<Member>& members) {
  std::vector<Haproxy::Gateway> gateways;
  for (const auto& m : members) gateways.push_back({m.gw->port(), m.statusPort});
  return std::make_unique<Haproxy>(gateways, FreePort());
}

// Every server of a backend in this state ("UP", "DOWN").
bool AllIn(const Haproxy& haproxy, const std::string& backend, const std::string& status,
           const std::vector<std::string>& servers = {"gw1", "gw2", "gw3"}) {
  const auto states = haproxy.Stats();
  return std::all_of(servers.begin(), servers.end(), [&](const std::string& s) {
    const auto it = states.find({backend, s});
    return it != states.end() && it->second.status == status;
  });
}

std::unique_ptr<Process> StartTerminals(const Haproxy& haproxy, int count, int firstId) {
  return std::make_unique<Process>(std::vector<std::string>{
      LOAD_TERMINALS_BIN, "--addr", "127.0.0.1:" + std::to_string(haproxy.port()), "--count",
      std::to_string(count), "--first-id", std::to_string(firstId), "--sources", "3", "--rate",
      "150", "--answer-delay-ms", "20"});
}

// Where new terminals go: the health checks of the document's configuration, through the
// states a gateway can be in.
TEST(FleetHealthChecks, NewTerminalsGoToReadyGatewaysAndEverywhereWhenNoneIs) {
  // gw1 and gw2 on one platform, gw3 on another, so that gw3 alone can lose its link.
  PlatformSim shared, own;
  std::vector<Member> members;
  members.push_back(StartMember(shared.url(), 1));
  members.push_back(StartMember(shared.url(), 2));
  members.push_back(StartMember(own.url(), 3));
  for (auto& m : members) ASSERT_TRUE(m.gw->process().WaitForOutput(kOnline, 20s));
  auto haproxy = StartHaproxy(members);
  ASSERT_TRUE(WaitUntil([&] { return AllIn(*haproxy, "gateways", "UP"); }, 15s, 100ms));
  auto connectedOn = [&](std::size_t i) { return members[i].Connected(); };

  // gw3's platform link down, the others' up: it is ready without its MQTT session only,
  // and gets no new terminal.
  own.process().Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AllIn(*haproxy, "gateways", "DOWN", {"gw3"}) &&
               AllIn(*haproxy, "gateways_without_platform", "UP");
      },
      15s, 100ms))
      << haproxy->Command("show stat");
  auto first = StartTerminals(*haproxy, 30, 1);
  ASSERT_TRUE(WaitUntil([&] { return connectedOn(0) + connectedOn(1) == 30; }, 15s, 100ms));
  EXPECT_EQ(connectedOn(2), 0) << "a gateway whose platform link is down takes none";

  // The platform down for every gateway: new terminals go to all of them.
  shared.process().Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return AllIn(*haproxy, "gateways", "DOWN"); }, 15s, 100ms))
      << haproxy->Command("show stat");
  auto second = StartTerminals(*haproxy, 30, 101);
  ASSERT_TRUE(WaitUntil([&] { return connectedOn(0) + connectedOn(1) + connectedOn(2) == 60; }, 15s,
                        100ms));
  EXPECT_GT(connectedOn(2), 0) << "with no gateway ready, each one takes terminals";

  // A stuck gateway (its loop answers nothing) leaves both tiers, and comes back.
  members[0].gw->process().Signal(SIGSTOP);
  EXPECT_TRUE(WaitUntil(
      [&] { return AllIn(*haproxy, "gateways_without_platform", "DOWN", {"gw1"}); }, 15s, 100ms))
      << haproxy->Command("show stat");
  members[0].gw->process().Signal(SIGCONT);
  EXPECT_TRUE(
      WaitUntil([&] { return AllIn(*haproxy, "gateways_without_platform", "UP"); }, 15s, 100ms))
      << haproxy->Command("show stat");
}

}  // namespace
