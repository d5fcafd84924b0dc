#pragma once
// The gateway binary with its status endpoint on, against a local platform, and what the
// tests read from the endpoint.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/e2e.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {

// A libcurl write or header callback that appends to a std::string.
inline size_t AppendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The value of one series in a Prometheus text ("name" or "name{labels}"), or -1.
inline double Sample(const std::string& metrics, const std::string& series) {
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// A config.toml for the gateway, with the status endpoint on `statusPort`.
inline std::string OpsConfig(const std::string& platformUrl, int terminalPort, int statusPort,
                             const std::string& extraServer = "") {
  return "[Server]\nRunMode = \"debug\"\nAddr = \"127.0.0.1\"\nPort = " +
         std::to_string(terminalPort) + "\nStatusAddr = \"127.0.0.1:" + std::to_string(statusPort) +
         "\"\n" + extraServer + "[Nimbra]\nServer = \"" + platformUrl +
         "\"\nProductKey = \"ahu-demo-product\"\nDeviceCode = \"gw-ops\"\nDebug = true\n";
}

// The gateway with its status endpoint, its MQTT session up, before each test.
class StatusGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalPort_ = FreePort();
    statusPort_ = FreePort();
    WriteFile(dir_.path() / "config.toml",
              OpsConfig(platform_.url(), terminalPort_, statusPort_, serverLines_));
    gw_ = std::make_unique<Process>(std::vector<std::string>{AHU_GATEWAY_BIN},
                                    ProcessOptions{.env = {{"NO_COLOR", "1"}}, .cwd = dir_.path()});
    ASSERT_TRUE(gw_->WaitForOutput("[NIMBRA-SDK]成功接入平台", std::chrono::seconds(20)))
        << gw_->Stdout();
    ASSERT_TRUE(gw_->WaitForOutput("status endpoint listening on", std::chrono::seconds(5)));
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(statusPort_) + path;
  }
  HttpAnswer Get(const std::string& path) const { return HttpGet(Url(path)); }

  nlohmann::json Terminals() const { return nlohmann::json::parse(Get("/terminals").body); }

  // The identifiers of the units online now (a unit is listed from its registration, and
  // stays, offline, after its connection has closed).
  std::set<std::string> TerminalIds() const {
    std::set<std::string> ids;
    const nlohmann::json all = Terminals();
    for (const auto& t : all["terminals"]) {
      if (t["state"] == "online") ids.insert(t["id"].get<std::string>());
    }
    return ids;
  }

  PlatformSim platform_;
  TempDir dir_;
  int terminalPort_ = 0;
  int statusPort_ = 0;
  std::string serverLines_;  // further lines of [Server], set before SetUp
  std::unique_ptr<Process> gw_;
};

}  // namespace ahu::testing
