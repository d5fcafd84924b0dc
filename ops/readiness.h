#pragma once
// What the gateway says of itself to a balancer or a supervisor: whether it is ready for
// terminals and the platform (/readyz, systemd's STATUS=), and which io threads are held up
// (/healthz, systemd's watchdog).
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/mqtt/client.h"

namespace ahu::ops {

struct Readiness {
  bool ready = false;
  std::string reasons;  // one per line, each ended by a line feed; empty when ready
};

// Ready when the terminal listener is open and the MQTT session is up; else one reason
// per line: "terminal listener not open", "MQTT session not up: reconnecting".
Readiness GatewayReadiness(bool listenerOpen, mqtt::State session);

// One line per held-up io thread (indexes as the pool numbers them): "terminal io thread
// N has not turned for S s"; empty when none is.
std::string StalledThreadsText(std::span<const std::size_t> stalled, std::chrono::seconds after);

// One line for a supervisor (systemd's STATUS=): "12 terminals registered, MQTT session
// connected", then each of `stalled`'s lines after "; ".
std::string GatewayStatus(std::size_t registered, mqtt::State session, std::string_view stalled);

}  // namespace ahu::ops
