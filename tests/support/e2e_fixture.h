#pragma once
// The common start of the end-to-end tests: a local platform of their own and the gateway
// binary connected to it, its MQTT session up, before every test. Each e2e test target
// names the binary in AHU_GATEWAY_BIN.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/e2e.h"

namespace ahu::testing {

// What the gateway logs once its MQTT session with the platform stands.
inline const std::string kOnline = "[NIMBRA-SDK]成功接入平台";

class ConnectedGatewayTest : public ::testing::Test {
 protected:
  virtual GatewaySettings Settings() const { return {}; }

  void SetUp() override {
    gw_ =
        std::make_unique<GatewayProcess>(AHU_GATEWAY_BIN, platform_.url(), FreePort(), Settings());
    ASSERT_TRUE(gw_->process().WaitForOutput(kOnline, std::chrono::seconds(20))) << gw_->Stdout();
  }

  PlatformSim platform_;
  std::unique_ptr<GatewayProcess> gw_;
};

// The same tests with the terminal sessions on one io thread and on two (Server.Threads).
class ThreadedGatewayTest : public ConnectedGatewayTest, public ::testing::WithParamInterface<int> {
 protected:
  GatewaySettings Settings() const override {
    GatewaySettings settings;
    settings.serverLines = {"Threads = " + std::to_string(GetParam())};
    return settings;
  }
};

inline std::string ThreadsName(const ::testing::TestParamInfo<int>& info) {
  return info.param == 1 ? "OneThread" : std::to_string(info.param) + "Threads";
}

}  // namespace ahu::testing
