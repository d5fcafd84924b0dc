#pragma once
// The answer of /readyz from the gateway's readiness checks. A balancer that sends
// terminals only to gateways that are ready asks /readyz; one that must keep taking
// terminals while a check fails on every gateway at once (the platform unreachable)
// asks a second time without that check: "/readyz?exclude=mqtt". Plain functions.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace ahu::ops
