// The gateway behind Debian's HAProxy (send-proxy and send-proxy-v2), with
// Server.ProxyProtocol on: the terminal's own address is what /terminals and the log
// show, not HAProxy's, and the PROXY header never reaches the identity. Server.ProxyFrom
// names HAProxy's address: a client past it with a header of its own is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/door/door_fixture.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

const char* kHaproxy = "/usr/sbin/haproxy";

// HAProxy in TCP mode on 127.0.0.1:`port`, relaying to the gateway with `sendProxy`
// ("send-proxy" or "send-proxy-v2"), in the foreground.
class Haproxy {
 public:
  Haproxy(int port, int gatewayPort, const std::string& sendProxy) : port_(port) {
    WriteFile(dir_.path() / "haproxy.cfg",
              "global\n  maxconn 100\n"
              "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1m\n"
              "  timeout server 1m\n"
              "frontend terminals\n  bind 127.0.0.1:" +
                  std::to_string(port) +
                  "\n  default_backend gateway\n"
                  "backend gateway\n  server gw 127.0.0.1:" +
                  std::to_string(gatewayPort) + " " + sendProxy + "\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kHaproxy, "-db", "-f", (dir_.path() / "haproxy.cfg").string()});
  }
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

TEST(BehindHaproxyTest, TerminalsKeepTheirOwnAddressesWithEitherVersion) {
  if (!std::filesystem::exists(kHaproxy)) GTEST_SKIP() << "no " << kHaproxy;
  PlatformSim platform;
  GatewaySettings settings;
  settings.serverLines = {"ProxyProtocol = true", "ProxyFrom = \"127.0.0.1\""};
  GatewayWithStatus gw(platform, settings);
  ASSERT_TRUE(gw.Up());

  Haproxy v1(FreePort(), gw->port(), "send-proxy");
  Haproxy v2(FreePort(), gw->port(), "send-proxy-v2");
  ASSERT_TRUE(WaitUntil([&] { return Accepting(v1.port()) && Accepting(v2.port()); }, 10s))
      << v1.process().Stderr() << v2.process().Stderr();
  const std::string accepts = "新的设备接入:";

  // Each terminal from a loopback address of its own, to HAProxy, which connects to the
  // gateway from 127.0.0.1.
  const struct {
    const char* source;
    const Haproxy& via;
    std::string id;
  } terminals[] = {
      {"127.0.0.2", v1, "AHU-V1"},
      {"127.0.0.3", v2, "AHU-V2"},
  };
  std::map<std::string, std::string> addressOf;  // id -> the terminal's own address
  std::vector<int> open;
  for (const auto& t : terminals) {
    const int fd = ConnectFrom(t.source, t.via.port(), t.id);
    ASSERT_GE(fd, 0) << t.source;
    open.push_back(fd);
    addressOf[t.id] = LocalAddress(fd);
  }
  for (const auto& [id, address] : addressOf) {
    EXPECT_TRUE(gw->WaitForCount(accepts + address, 1, 10s)) << id << "\n" << gw->Stdout();
  }
  // Past HAProxy, straight to the gateway, claiming another address: closed at once,
  // with nothing written.
  const int forged = ConnectFrom("127.0.0.4", gw->port(),
                                 "PROXY TCP4 192.0.2.66 127.0.0.1 40000 9000\r\nAHU-FORGED");
  ASSERT_GE(forged, 0);
  EXPECT_TRUE(gw->WaitForCount("closed: not from a balancer of Server.ProxyFrom", 1, 10s))
      << gw->Stdout();
  EXPECT_TRUE(Ended(forged, 5000));
  ::close(forged);

  // Registered at the first poll, 10 s on: each under its own identifier, with its own
  // address, the header's bytes not in the identifier.
  std::map<std::string, std::string> listed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        listed.clear();
        const auto all = nlohmann::json::parse(gw.Get("/terminals").body);
        for (const auto& row : all["terminals"]) {
          if (!row["registered_at"].is_null()) listed[row["id"]] = row["peer"];
        }
        return listed.size() == addressOf.size();
      },
      20s))
      << gw.Get("/terminals").body;
  EXPECT_EQ(listed, addressOf);
  const std::string metrics = gw.Get("/metrics").body;
  EXPECT_EQ(Sample(metrics, "ahu_gateway_terminals_refused_total{reason=\"proxy_header\"}"), 0);
  EXPECT_EQ(Sample(metrics, "ahu_gateway_terminals_refused_total{reason=\"proxy_from\"}"), 1);
  EXPECT_EQ(gw->Stdout().find("AHU-FORGED"), std::string::npos);
  for (const int fd : open) ::close(fd);
}

}  // namespace
}  // namespace ahu::testing
