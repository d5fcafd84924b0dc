#pragma once
// mosquitto_sub as the test's subscriber of a real broker (see
// tools/support-cpp/mosquitto.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/support-cpp/process.h"

namespace ahu::testing {

// mosquitto_sub on topic "s" at QoS 1: waits for its SUBACK, then collects payloads.
class Subscriber {
 public:
  // Whether mosquitto_sub and stdbuf are installed.
  static bool Available();

  Subscriber(uint16_t port, int count);
  bool Subscribed() const { return subscribed_; }
  // The next `count` payloads (fewer if the subscriber gave up after its time limit).
  std::vector<std::string> Payloads();
  // How many have arrived so far; does not wait.
  std::size_t Received() const { return payloads().size(); }

 private:
  std::vector<std::string> payloads() const;

  int count_;
  support::Process process_;
  bool subscribed_ = false;
};

}  // namespace ahu::testing
