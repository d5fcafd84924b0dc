#include "ops/readiness.h"

#include <algorithm>

namespace ahu::ops {

ReadinessAnswer AnswerReadiness(const Readiness& readiness, std::string_view query) {
  std::vector<std::string_view> excluded;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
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
  if (answer.body.empty()) {
    answer.body = "ready\n";
  } else {
    answer.status = 503;
  }
  return answer;
}

}  // namespace ahu::ops
