// Three gateways behind Debian's HAProxy running the fleet document's configuration
// (docs/haproxy.cfg), the local platform and a few hundred load terminals: one gateway
// killed, another drained, and what the platform and the gateways show through both; and
// the health checks that decide where new terminals go.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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
using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 300;
// A terminal whose connection ended dials again after this long.
constexpr int kReconnectMs = 500;
// From a gateway's end to every one of its units online under another one: the terminal
// dials again (0.5 s), HAProxy sends it to a gateway that is up, which announces the
// unit with its first poll 10 s after the connection; the rest is room for a slow machine.
constexpr auto kFailoverBound = 25s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  std::multiset<std::string> Peers() const {
    std::multiset<std::string> peers;
    const auto answer = Get("/terminals");
    if (answer.status != 200) return peers;
    const auto listed = nlohmann::json::parse(answer.body);
    for (const auto& t : listed["terminals"]) peers.insert(t["peer"].get<std::string>());
    return peers;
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
      "150", "--answer-delay-ms", "20", "--reconnect-ms", std::to_string(kReconnectMs)});
}

// The platform's view: every unit and the client ids of the gateways it is online under.
std::map<std::string, std::vector<std::string>> OnlineUnder(const PlatformSim& platform) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& d : platform.GetData("/sim/devices")) {
    auto& under = out[d["subDeviceId"].get<std::string>()];
    for (const auto& g : d["onlineUnder"]) under.push_back(g["clientId"].get<std::string>());
  }
  return out;
}

class FleetBehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i) members_.push_back(StartMember(platform_.url(), i));
    for (auto& m : members_) {
      ASSERT_TRUE(m.gw->process().WaitForOutput(kOnline, 20s)) << m.gw->Stdout();
    }
    haproxy_ = StartHaproxy(members_);
    ASSERT_TRUE(WaitUntil([&] { return AllIn(*haproxy_, "gateways", "UP"); }, 15s, 100ms))
        << haproxy_->Command("show stat");
    for (const auto& g : platform_.GetData("/sim/gateways")) {
      clientIds_[g["deviceCode"].get<std::string>()] = g["clientId"].get<std::string>();
    }
    ASSERT_EQ(clientIds_.size(), 3u);
  }

  std::set<std::string> UnitsUnder(const Member& m) const {
    std::set<std::string> units;
    for (const auto& [unit, under] : OnlineUnder(platform_)) {
      if (std::find(under.begin(), under.end(), clientIds_.at(m.deviceCode)) != under.end()) {
        units.insert(unit);
      }
    }
    return units;
  }

  // Waits until every unit of `moved` is online under a gateway other than `left`, and
  // returns how long that took; checks that no unit is offline or under two gateways.
  double WaitMoved(const std::set<std::string>& moved, const Member& left, Clock::time_point since,
                   Clock::duration bound) {
    const std::string gone = clientIds_.at(left.deviceCode);
    std::size_t pending = moved.size();
    const bool back = WaitUntil(
        [&] {
          const auto view = OnlineUnder(platform_);
          pending = std::count_if(moved.begin(), moved.end(), [&](const std::string& unit) {
            const auto it = view.find(unit);
            return it == view.end() || it->second.empty() ||
                   std::find(it->second.begin(), it->second.end(), gone) != it->second.end();
          });
          return pending == 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(bound), 200ms);
    EXPECT_TRUE(back) << pending << " of " << moved.size() << " units of " << left.deviceCode
                      << " are not online under another gateway";
    return Seconds(Clock::now() - since);
  }

  // Nothing the fleet must never show: every unit online under exactly one gateway, and
  // not one anomaly (a unit under two gateways at once, a late devLogout) ever recorded.
  void ExpectOneGatewayEach(const std::string& when) {
    const auto fleet = platform_.GetData("/sim/fleet");
    EXPECT_EQ(fleet["online"], kTerminals) << when << ": " << fleet.dump();
    EXPECT_EQ(fleet["offline"], 0) << when << ": " << fleet.dump();
    EXPECT_EQ(fleet["underTwoGateways"], 0) << when << ": " << fleet.dump();
    EXPECT_EQ(fleet["anomalies"], 0) << when << ": " << platform_.GetData("/sim/anomalies").dump();
  }

  // The peers the live gateways list are the terminals' addresses as HAProxy has them
  // from its clients, not HAProxy's own.
  void ExpectTerminalsPeers(const std::vector<const Member*>& live) {
    std::multiset<std::string> peers, clients;
    const bool same = WaitUntil(
        [&] {
          peers.clear();
          for (const Member* m : live) peers.merge(m->Peers());
          const auto addresses = haproxy_->ClientAddresses();
          clients = std::multiset<std::string>(addresses.begin(), addresses.end());
          return peers.size() == static_cast<std::size_t>(kTerminals) && peers == clients;
        },
        10s, 200ms);
    EXPECT_TRUE(same) << peers.size() << " peers on the gateways, " << clients.size()
                      << " clients on HAProxy";
    std::set<std::string> hosts;
    for (const auto& p : peers) hosts.insert(p.substr(0, p.rfind(':')));
    // The terminals dial from three source addresses; HAProxy reaches the gateways from one.
    EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  }

  PlatformSim platform_;
  std::vector<Member> members_;
  std::unique_ptr<Haproxy> haproxy_;
  std::map<std::string, std::string> clientIds_;  // device code -> MQTT client id
};

TEST_F(FleetBehindHaproxy, UnitsMoveWhenAGatewayIsKilledAndWhenOneIsDrained) {
  auto terminals = StartTerminals(*haproxy_, kTerminals, 1);
  ASSERT_TRUE(WaitUntil([&] { return platform_.GetData("/sim/fleet")["online"] == kTerminals; },
                        40s, 250ms))
      << platform_.GetData("/sim/fleet").dump() << terminals->Stdout();
  ExpectOneGatewayEach("all connected");
  ExpectTerminalsPeers({&members_[0], &members_[1], &members_[2]});
  for (const auto& m : members_) {
    EXPECT_GT(UnitsUnder(m).size(), kTerminals / 6u) << m.deviceCode << ": leastconn spreads them";
  }

  // kill -9: the units of the first gateway come back under the other two.
  const std::set<std::string> orphans = UnitsUnder(members_[0]);
  const auto killed = Clock::now();
  members_[0].gw->process().Signal(SIGKILL);
  ASSERT_TRUE(members_[0].gw->process().Wait(5s).has_value());
  const double failover = WaitMoved(orphans, members_[0], killed, kFailoverBound);
  std::printf(
      "kill -9: the %zu units of %s online under another gateway after %.1f s "
      "(bound %lld s)\n",
      orphans.size(), members_[0].deviceCode.c_str(), failover,
      static_cast<long long>(kFailoverBound.count()));
  ExpectOneGatewayEach("after the kill");
  ExpectTerminalsPeers({&members_[1], &members_[2]});

  // SIGUSR1: the second gateway stops taking terminals, closes its own at the drain rate
  // (each with a devLogout) and stays up; its units come back under the third.
  const std::set<std::string> drained = UnitsUnder(members_[1]);
  const std::size_t logoutsBefore = platform_.Uplink("devLogout").size();
  const auto drainStart = Clock::now();
  members_[1].gw->process().Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return members_[1].Get("/readyz").status == 503; }, 5s, 50ms));
  EXPECT_NE(members_[1].Get("/readyz").body.find("draining"), std::string::npos)
      << members_[1].Get("/readyz").body;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AllIn(*haproxy_, "gateways", "DOWN", {"gw2"}) &&
               AllIn(*haproxy_, "gateways_without_platform", "DOWN", {"gw2"});
      },
      10s, 100ms))
      << haproxy_->Command("show stat");
  const double moved = WaitMoved(drained, members_[1], drainStart, kFailoverBound + 30s);
  std::printf("drain: the %zu units of %s online under the third gateway after %.1f s\n",
              drained.size(), members_[1].deviceCode.c_str(), moved);
  EXPECT_TRUE(WaitUntil([&] { return members_[1].Connected() == 0; }, 10s, 100ms));
  EXPECT_TRUE(members_[1].gw->process().Running()) << "a drained gateway keeps running";
  EXPECT_EQ(platform_.Uplink("devLogout").size() - logoutsBefore, drained.size())
      << "each close of the drain is an ordinary close";
  ExpectOneGatewayEach("after the drain");
  EXPECT_EQ(UnitsUnder(members_[2]).size(), static_cast<std::size_t>(kTerminals));
  ExpectTerminalsPeers({&members_[2]});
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
