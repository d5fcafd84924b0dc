#pragma once
// The answer of /readyz from the gateway's readiness checks. A balancer that sends
// terminals only to gateways that are ready asks /readyz; one that must keep taking
// terminals while a check fails on every gateway at once (the platform unreachable)
// asks a second time without that check: "/readyz?exclude=mqtt". Also what the gateway
// tells a supervisor (systemd's STATUS=) and which io threads are held up (/healthz,
// systemd's watchdog). Plain functions.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mqtt/client.h"

namespace ahu::ops {

// One check of /readyz: the name "exclude" gives it, and why it fails now (one line,
// ended by a line feed), empty while it passes.
struct ReadinessCheck {
  std::string name;
  std::string failure;
};

// Every check, passing or not, so that a name in "exclude" is known or refused.
struct Readiness {
  std::vector<ReadinessCheck> checks;
};

struct ReadinessAnswer {
  int status = 200;  // 200 ready, 503 not ready, 400 a query it does not take
  std::string body;  // "ready\n", the failures one per line, or what is wrong with the query
};

// `query` is the request target's text after "?": empty, or "exclude=NAME" parameters
// joined by "&". Any other parameter, or a name that no check has, is refused with 400,
// so that a mistyped health check fails where it is written instead of passing.
ReadinessAnswer AnswerReadiness(const Readiness& readiness, std::string_view query);

// The gateway's checks: "draining" (SIGUSR1: "draining"), "listener" ("terminal listener
// not open", unless draining closed it on purpose) and "mqtt" ("MQTT session not up:
// reconnecting").
Readiness GatewayReadiness(bool listenerOpen, bool draining, mqtt::State session);

// One line per held-up io thread (indexes as the pool numbers them): "terminal io thread
// N has not turned for S s"; empty when none is.
std::string StalledThreadsText(std::span<const std::size_t> stalled, std::chrono::seconds after);

// One line for a supervisor (systemd's STATUS=): "12 terminals registered, MQTT session
// connected", then "; draining" after SIGUSR1 and each of `stalled`'s lines after "; ".
std::string GatewayStatus(std::size_t registered, mqtt::State session, bool draining,
                          std::string_view stalled);

}  // namespace ahu::ops
