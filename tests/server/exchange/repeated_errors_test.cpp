// Server.RepeatedErrors = "collapse": what a session writes for each failure of a run and
// when the run ends, from a table of times.
#include "server/repeated_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace ahu::server {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedErrors::Clock;

// Table times are offsets from this point, so an event at 0 s still lies an hour after the clock's
// epoch.
const Clock::time_point kStart = Clock::time_point{} + 1h;

struct Event {
  std::chrono::seconds at;
  bool failed;         // else the exchange went well
  // Compared whole with the text the test builds; empty means that nothing may be written for this
  // event.
  std::string expect;  // "full", "", "summary N", "ended N"
};

struct Case {
  // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::chrono::seconds span;
  std::vector<Event> events;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Event Fail(std::chrono::seconds at, std::string expect = "") { return {at, true, expect}; }
Event Answer(std::chrono::seconds at, std::string expect = "") { return {at, false, expect}; }

// A terminal polled every 10 s that never answers, from `from` on, `n` polls.
std::vector<Event> Silent(std::chrono::seconds from, int n, std::vector<std::string> lines) {
  std::vector<Event> events;
  // `lines` needs at least `n` entries, as the index is not checked; with 14 polls from 0 s the
  // last falls at 130 s.
  for (int i = 0; i < n; ++i) events.push_back(Fail(from + i * 10s, lines[i]));
  return events;
}

class RepeatedErrorsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RepeatedErrorsTest, WritesTheLinesOfTheTable) {
  const Case& c = GetParam();
  // One object takes all the events of a case, so each result depends on those before it.
  RepeatedErrors errors;
  for (const Event& e : c.events) {
    SCOPED_TRACE("at " + std::to_string(e.at.count()) + " s");
    // Stays empty when Failed gives neither line or Ended returns 0, which is how silence is
    // matched.
    std::string got;
    if (e.failed) {
      const auto d = errors.Failed(kStart + e.at, c.span);
      if (d.line == RepeatedErrors::Line::full) got = "full";
      if (d.line == RepeatedErrors::Line::summary) got = "summary " + std::to_string(d.repeated);
    } else if (const uint32_t run = errors.Ended(); run != 0) {
      got = "ended " + std::to_string(run);
    }
    EXPECT_EQ(got, e.expect);
  }
}

// A summary counts the failures since the last line written, its own included: with a 60 s span,
// those at 10 to 60 s give 6. The end line counts the full one too: 0, 30, 60 and 70 s give 4.
INSTANTIATE_TEST_SUITE_P(
    Table, RepeatedErrorsTest,
    ::testing::Values(
        Case{
            "SilentTerminalGetsOneSummaryAMinute", 60s,
            Silent(0s, 14,
                   {"full", "", "", "", "", "", "summary 6", "", "", "", "", "", "summary 6", ""})},
        Case{"TheSpanIsAParameter", 30s,
             Silent(0s, 7, {"full", "", "", "summary 3", "", "", "summary 3"})},
        Case{"RunEndsWithOneLineAndTheNextStartsInFull",
             60s,
             {Fail(0s, "full"), Fail(10s), Fail(20s), Answer(30s, "ended 3"), Answer(40s),
              Fail(50s, "full"), Answer(60s, "ended 1")}},
        Case{"EndLineCountsTheWholeRunSummariesIncluded",
             60s,
             {Fail(0s, "full"), Fail(30s), Fail(60s, "summary 2"), Fail(70s),
              Answer(80s, "ended 4")}},
        Case{"AnsweringWithoutARunWritesNothing", 60s, {Answer(0s), Answer(10s)}},
        Case{"FailuresFurtherApartThanTheSpanAreEachSummed",
             60s,
             {Fail(0s, "full"), Fail(70s, "summary 1"), Fail(140s, "summary 1")}},
        Case{"SummaryAtExactlyTheSpan", 60s, {Fail(0s, "full"), Fail(60s, "summary 1")}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ahu::server
