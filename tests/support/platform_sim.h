#pragma once
// tools/platform-sim, the local platform, run for the end-to-end tests on free loopback
// ports with a data directory of its own, and what it logged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/support-cpp/local_platform.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {

using support::Process;
using support::TempDir;

// One line of the platform's uplink.jsonl: a message that a gateway published.
struct UplinkEntry {
  int64_t seq = 0;
  std::chrono::system_clock::time_point time;  // when the broker received it
  std::string topic;
  std::string clientId;
  nlohmann::ordered_json message;  // keys in the order the gateway wrote them
};

// tools/platform-sim started on free loopback ports with its own data directory.
class PlatformSim {
 public:
  explicit PlatformSim(std::vector<std::string> extraArgs = {});
  std::string url() const { return url_; }
  int mqttPort() const { return mqttPort_; }
  int httpPort() const { return httpPort_; }
  const std::filesystem::path& dataDir() const { return data_.path(); }
  // POST/GET to the operator side; returns the body.
  std::string Get(const std::string& path) const;
  std::string Post(const std::string& path, const std::string& json) const;
  Process& process() { return platform_->process(); }

  // Stop ends the platform with SIGTERM; Start runs it again on the same two ports with
  // the same data directory, so that identities and uplink.jsonl carry over.
  void Stop();
  void Start();

  // POST /sim/command; throws when the platform refuses. Without params the envelope
  // carries none.
  void SendCommand(const std::string& subDeviceId, const std::string& cmd,
                   const std::optional<nlohmann::json>& params = std::nullopt) const;
  // The "data" member of a GET, which throws when the platform refuses.
  nlohmann::json GetData(const std::string& path) const;

  // Every message logged in uplink.jsonl so far, oldest first, across restarts.
  std::vector<UplinkEntry> Uplink() const;
  // Those on topic "s" with this "action" (and "subDeviceId", when not empty).
  std::vector<UplinkEntry> Uplink(const std::string& action,
                                  const std::string& subDeviceId = "") const;

 private:
  void launch(int httpPort, int mqttPort);

  std::vector<std::string> extraArgs_;
  TempDir data_;
  std::unique_ptr<support::LocalPlatform> platform_;
  std::string url_;
  int httpPort_ = 0;
  int mqttPort_ = 0;
};

}  // namespace ahu::testing
