// The gateway binary against the local platform: its identity and MQTT session, and a
// listen port that another process holds.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/e2e.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::CountOf;
using ahu::testing::FreePort;
using ahu::testing::GatewayProcess;
using ahu::testing::PlatformSim;
using ::testing::HasSubstr;

// The platform's record of the device that registered under `deviceCode`.
nlohmann::json RegisteredDevice(const PlatformSim& platform, const std::string& deviceCode) {
  auto devices = nlohmann::json::parse(ahu::testing::ReadFile(platform.dataDir() / "devices.json"));
  for (auto& device : devices.at("devices")) {
    if (device.at("device_code") == deviceCode) return device;
  }
  return nullptr;
}

// A socket listening on a loopback port, closed at destruction.
class PortHolder {
 public:
  PortHolder() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Session, RegistersAuthenticatesAndConnectsWithTheIssuedToken) {
  PlatformSim platform;
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), FreePort());
  ASSERT_TRUE(gw.process().WaitForOutput("[NIMBRA-SDK]成功接入平台", 20s)) << gw.Stdout();

  auto device = RegisteredDevice(platform, "gw-e2e");
  ASSERT_TRUE(device.is_object()) << "the platform holds no device registered as gw-e2e";
  const int64_t deviceId = device.at("device_id").get<int64_t>();

  // The broker admits only the device's latest token, so a listed session is one made
  // with the token of the authentication that preceded it.
  auto gateways = platform.GetData("/sim/gateways");
  ASSERT_EQ(gateways.size(), 1u) << gateways;
  EXPECT_EQ(gateways[0].at("deviceCode"), "gw-e2e");
  EXPECT_EQ(gateways[0].at("deviceId"), deviceId);
  EXPECT_EQ(gateways[0].at("clientId"), fmt::format("{:x}", deviceId));

  // One registration; one authentication at start-up and one for the connection attempt.
  const std::string platformLog = platform.process().Stdout();
  EXPECT_EQ(CountOf(platformLog, "registered device code \"gw-e2e\""), 1u) << platformLog;
  EXPECT_EQ(CountOf(platformLog, fmt::format("authenticated device id {}", deviceId)), 2u)
      << platformLog;
  EXPECT_EQ(gw.Count("[NIMBRA-SDK]网关注册结果:"), 1u);
  EXPECT_EQ(gw.Count("[NIMBRA-SDK]网关认证结果:"), 2u);
  EXPECT_EQ(gw.Count("[NIMBRA-SDK]成功接入平台"), 1u);
  EXPECT_THAT(gw.Stdout(), HasSubstr(fmt::format("服务端启动[127.0.0.1:{}]", gw.port())));

  // Nothing is published before a terminal registers.
  EXPECT_TRUE(platform.Uplink().empty());
  gw.process().Signal(SIGTERM);
  EXPECT_EQ(gw.process().Wait(10s), 0);
  EXPECT_EQ(gw.Stderr(), "");
}

TEST(Session, PortInUseStopsAfterRegistrationAndAuthenticationWithTheListenError) {
  PlatformSim platform;
  PortHolder holder;
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), holder.port());
  ASSERT_EQ(gw.process().Wait(20s), 2) << gw.Stdout();

  const std::string error =
      fmt::format("listen tcp 127.0.0.1:{}: Address already in use", holder.port());
  EXPECT_EQ(gw.Stderr(), error + "\n");
  // The device server logged it at error level before the process stopped.
  EXPECT_THAT(gw.Stdout(), HasSubstr("[ERRO] " + error));

  // Registration and authentication went through before the listen was tried. (The MQTT
  // session's own authentication races with the exit, so it is not counted.)
  const std::string platformLog = platform.process().Stdout();
  EXPECT_EQ(CountOf(platformLog, "registered device code \"gw-e2e\""), 1u) << platformLog;
  EXPECT_THAT(platformLog, HasSubstr("authenticated device id"));
  EXPECT_THAT(gw.Stdout(), HasSubstr("[NIMBRA-SDK]网关认证结果:"));
}

}  // namespace
