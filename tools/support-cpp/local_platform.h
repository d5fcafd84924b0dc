#pragma once
// The local platform (tools/platform-sim) as a child process on 127.0.0.1, with the data
// directory given: with an MQTT broker of its own, or, given `broker`, the platform's
// device API alone in front of a broker outside it (platform-sim serve --broker: the
// authentication hands out that address, and no token is checked). The end-to-end tests
// run it with its own broker, the benchmarks in front of their mosquitto.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/support-cpp/process.h"

namespace ahu::support {

struct LocalPlatformOptions {
  std::filesystem::path dataDir{};       // identities, uplink.jsonl and the port file
  std::string broker{};                  // "host:port" handed out; empty: a broker of its own
  int httpPort = 0;                      // 0: a free port
  int mqttPort = 0;                      // its own broker's; 0: a free port
  std::vector<std::string> extraArgs{};  // after the others, e.g. {"--product-key", "K"}
};

class LocalPlatform {
 public:
  // Starts the platform and waits until both of its listeners are up (at most 20 s);
  // throws std::runtime_error, with what it wrote on standard error, when it does not.
  explicit LocalPlatform(const LocalPlatformOptions& options);

  const std::string& Url() const { return url_; }  // "http://127.0.0.1:<port>"
  int HttpPort() const { return httpPort_; }
  int MqttPort() const { return mqttPort_; }  // 0 in front of a broker outside it
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::string url_;
  int httpPort_ = 0;
  int mqttPort_ = 0;
};

}  // namespace ahu::support
