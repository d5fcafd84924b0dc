#include "ops/readiness.h"

#include <fmt/format.h>

namespace ahu::ops {

Readiness GatewayReadiness(bool listenerOpen, mqtt::State session) {
  Readiness r;
  if (!listenerOpen) r.reasons += "terminal listener not open\n";
  if (session != mqtt::State::Connected) {
    r.reasons += fmt::format("MQTT session not up: {}\n", mqtt::StateName(session));
  }
  r.ready = r.reasons.empty();
  return r;
}

std::string StalledThreadsText(std::span<const std::size_t> stalled, std::chrono::seconds after) {
  std::string text;
  for (const std::size_t i : stalled) {
    text += fmt::format("terminal io thread {} has not turned for {} s\n", i, after.count());
  }
  return text;
}

std::string GatewayStatus(std::size_t registered, mqtt::State session, std::string_view stalled) {
  std::string text = fmt::format("{} terminal{} registered, MQTT session {}", registered,
                                 registered == 1 ? "" : "s", mqtt::StateName(session));
  while (!stalled.empty()) {
    const size_t end = stalled.find('\n');
    const std::string_view line = stalled.substr(0, end);
    if (!line.empty()) text.append("; ").append(line);
    if (end == std::string_view::npos) break;
    stalled.remove_prefix(end + 1);
  }
  return text;
}

}  // namespace ahu::ops
