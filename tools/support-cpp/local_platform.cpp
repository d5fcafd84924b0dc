/*
 * Runs the platform simulator under node and learns its address from a JSON file that the child
 * writes. The constructor builds the command line, starts the child, polls for that file and takes
 * the URL and ports from it.
 */
#include "tools/support-cpp/local_platform.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace ahu::support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

LocalPlatform::LocalPlatform(const LocalPlatformOptions& options) {
  const fs::path portFile = options.dataDir / "ports.json";
  // A file left by an earlier run would end the wait below at once, with the old ports.
  fs::remove(portFile);
  std::vector<std::string> argv = {
      "/usr/bin/env", "node",      AHU_PLATFORM_SIM, "serve",
      "--host",       "127.0.0.1", "--http-port",    std::to_string(options.httpPort)};
  if (options.broker.empty()) {
    argv.insert(argv.end(), {"--mqtt-port", std::to_string(options.mqttPort)});
  } else {
    argv.insert(argv.end(), {"--broker", options.broker});
  }
  argv.insert(argv.end(),
              {"--port-file", portFile.string(), "--data-dir", options.dataDir.string()});
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  process_ = std::make_unique<Process>(argv);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(portFile)) {
    // Throwing here also destroys process_, whose destructor kills a child that still runs.
    if (!process_->Running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("platform-sim did not start: " + process_->Stderr());
    std::this_thread::sleep_for(20ms);
  }
  const auto ports = nlohmann::json::parse(ReadFile(portFile));
  url_ = ports.at("url").get<std::string>();
  httpPort_ = ports.at("httpPort").get<int>();
  // A value that is not a number, such as null, becomes 0; a missing key throws.
  mqttPort_ = ports.at("mqttPort").is_number() ? ports.at("mqttPort").get<int>() : 0;
}

}  // namespace ahu::support
