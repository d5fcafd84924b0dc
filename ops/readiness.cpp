/*
 * Turns gateway state, handed in as plain values, into the text and status codes that a balancer
 * or supervisor reads. GatewayReadiness builds the list of checks; AnswerReadiness drops those the
 * query excludes and joins the failures left. GatewayStatus folds line-by-line text, such as
 * StalledThreadsText makes, into one line. Nothing is kept between calls.
 */
#include "ops/readiness.h"

#include <fmt/format.h>

#include <algorithm>

namespace ahu::ops {

ReadinessAnswer AnswerReadiness(const Readiness& readiness, std::string_view query) {
  std::vector<std::string_view> excluded;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    // "exclude=mqtt&" leaves an empty rest and passes, while "&exclude=mqtt" is refused for its
    // empty first parameter.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view kExclude = "exclude=";
    if (!param.starts_with(kExclude)) {
      return {400, "unknown parameter \"" + std::string(param) + "\": only exclude=CHECK\n"};
    }
    const std::string_view name = param.substr(kExclude.size());
    const bool known = std::any_of(readiness.checks.begin(), readiness.checks.end(),
                                   [name](const ReadinessCheck& c) { return c.name == name; });
    if (!known) return {400, "unknown readiness check \"" + std::string(name) + "\"\n"};
    excluded.push_back(name);
  }
  ReadinessAnswer answer;
  for (const ReadinessCheck& check : readiness.checks) {
    if (std::find(excluded.begin(), excluded.end(), check.name) != excluded.end()) continue;
    answer.body += check.failure;
  }
  // An empty body alone means ready, so a failing check must carry text; excluding every check
  // gives 200.
  if (answer.body.empty()) {
    answer.body = "ready\n";
  } else {
    answer.status = 503;
  }
  return answer;
}

Readiness GatewayReadiness(bool listenerOpen, bool draining, mqtt::State session) {
  Readiness r;
  r.checks.push_back({"draining", draining ? "draining\n" : ""});
  // Draining closes the listener on purpose: that is the one reason then.
  r.checks.push_back({"listener", listenerOpen || draining ? "" : "terminal listener not open\n"});
  // Not silenced by draining: with the session down as well, the answer has two lines.
  r.checks.push_back(
      {"mqtt", session == mqtt::State::Connected
                   ? ""
                   : fmt::format("MQTT session not up: {}\n", mqtt::StateName(session))});
  return r;
}

std::string StalledThreadsText(std::span<const std::size_t> stalled, std::chrono::seconds after) {
  std::string text;
  for (const std::size_t i : stalled) {
    text += fmt::format("terminal io thread {} has not turned for {} s\n", i, after.count());
  }
  return text;
}

std::string GatewayStatus(std::size_t registered, mqtt::State session, bool draining,
                          std::string_view stalled) {
  std::string text = fmt::format("{} terminal{} registered, MQTT session {}", registered,
                                 registered == 1 ? "" : "s", mqtt::StateName(session));
  if (draining) text += "; draining";
  while (!stalled.empty()) {
    const size_t end = stalled.find('\n');
    const std::string_view line = stalled.substr(0, end);
    if (!line.empty()) text.append("; ").append(line);
    // Without a last line feed this must stop here: npos + 1 wraps to 0, nothing would be removed
    // and the loop would not end.
    if (end == std::string_view::npos) break;
    stalled.remove_prefix(end + 1);
  }
  return text;
}

}  // namespace ahu::ops
