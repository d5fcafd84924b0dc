// What /readyz answers for the gateway's checks and the query a balancer's check sends.
#include "ops/readiness.h"

#include <gtest/gtest.h>

namespace {

using ahu::ops::AnswerReadiness;
using ahu::ops::Readiness;

// Checks how a readiness state and a query string become a status and a body. A check is a name
// with a message, and an empty message means that it passes. The query leaves checks out by name:
// a failure among the rest gives 503, none gives 200, and a parameter that is not understood gives
// 400 even when the remaining checks pass. Three constant states feed most rows of the table.
const Readiness kPlatformDown{{{"listener", ""}, {"mqtt", "MQTT session not up: reconnecting\n"}}};
const Readiness kBothDown{
    {{"listener", "terminal listener not open\n"}, {"mqtt", "MQTT session not up: connecting\n"}}};
const Readiness kAllUp{{{"listener", ""}, {"mqtt", ""}}};

TEST(Readiness, AnswersForEachQuery) {
  struct Case {
    const char* name;
    // This is a reference, so the Readiness{} in the last row lives as long as the array only
    // because Case is an aggregate initialised with braces; a constructor on Case would leave it
    // dangling.
    const Readiness& readiness;
    const char* query;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"every check passes", kAllUp, "", 200, "ready\n"},
      {"one fails", kPlatformDown, "", 503, "MQTT session not up: reconnecting\n"},
      {"the failing one left out", kPlatformDown, "exclude=mqtt", 200, "ready\n"},
      {"a passing one left out", kPlatformDown, "exclude=listener", 503,
       "MQTT session not up: reconnecting\n"},
      {"two fail, in the checks' order", kBothDown, "", 503,
       "terminal listener not open\nMQTT session not up: connecting\n"},
      {"one of two failing left out", kBothDown, "exclude=mqtt", 503,
       "terminal listener not open\n"},
      {"both left out", kBothDown, "exclude=mqtt&exclude=listener", 200, "ready\n"},
      {"the same one twice", kPlatformDown, "exclude=mqtt&exclude=mqtt", 200, "ready\n"},
      // A mistyped check must fail the balancer's check, whatever the gateway's state.
      {"a name no check has", kAllUp, "exclude=MQTT", 400, "unknown readiness check \"MQTT\"\n"},
      {"an empty name", kAllUp, "exclude=", 400, "unknown readiness check \"\"\n"},
      {"another parameter", kAllUp, "verbose", 400,
       "unknown parameter \"verbose\": only exclude=CHECK\n"},
      {"a good one, then a bad one", kPlatformDown, "exclude=mqtt&x=1", 400,
       "unknown parameter \"x=1\": only exclude=CHECK\n"},
      {"an empty parameter", kAllUp, "exclude=mqtt&", 200, "ready\n"},
      {"no checks at all", Readiness{}, "", 200, "ready\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = AnswerReadiness(c.readiness, c.query);
    EXPECT_EQ(answer.status, c.status);
    // Messages carry their own newline and are joined in the order of the checks, so two failures
    // make two lines.
    EXPECT_EQ(answer.body, c.body);
  }
}

}  // namespace
