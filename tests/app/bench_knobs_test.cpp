// The benchmark knobs: read only when set, and refused when they are not a whole number
// in their range.
#include "app/bench_knobs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Feeds the reader from a map in place of the process environment. A name the map lacks comes back
// as null, as getenv reports an unset variable, while one set to "" comes back as an empty string.
// The test below relies on that difference: no variable at all is no error, but an empty
// AHU_BENCH_POLL_MS is refused. The pointers handed out are into the map's own strings, which
// outlive the call.
ahu::BenchKnobs Read(const std::map<std::string, std::string>& env) {
  return ahu::ReadBenchKnobs([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(BenchKnobs, ReadOnlyWhenSetAndOnlyAsWholeNumbersInRange) {
  // The expectations default to nothing, so a refused case also demands that all three values and
  // the description stay empty.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<milliseconds> interval = std::nullopt, delay = std::nullopt;
    std::optional<microseconds> window = std::nullopt;
    std::string error = "";  // a part of it
    std::string description = "";
  };
  const Case cases[] = {
      {.env = {}},
      {.env = {{"AHU_BENCH_OTHER", "5"}}},
      {.env = {{"AHU_BENCH_POLL_MS", "500"}},
       .interval = milliseconds(500),
       .description = "AHU_BENCH_POLL_MS=500"},
      {.env = {{"AHU_BENCH_POLL_MS", "250"}, {"AHU_BENCH_POLL_DELAY_MS", "12000"}},
       .interval = milliseconds(250),
       .delay = milliseconds(12000),
       .description = "AHU_BENCH_POLL_MS=250 AHU_BENCH_POLL_DELAY_MS=12000"},
      {.env = {{"AHU_BENCH_POLL_DELAY_MS", "1"}},
       .delay = milliseconds(1),
       .description = "AHU_BENCH_POLL_DELAY_MS=1"},
      {.env = {{"AHU_BENCH_POLL_MS", "86400000"}},
       .interval = milliseconds(86400000),
       .description = "AHU_BENCH_POLL_MS=86400000"},
      {.env = {{"AHU_BENCH_UPLINK_WINDOW_US", "0"}},
       .window = microseconds(0),
       .description = "AHU_BENCH_UPLINK_WINDOW_US=0"},
      {.env = {{"AHU_BENCH_UPLINK_WINDOW_US", "1000000"}},
       .window = microseconds(1'000'000),
       .description = "AHU_BENCH_UPLINK_WINDOW_US=1000000"},
      // Anything else is refused, naming the variable and the value.
      {.env = {{"AHU_BENCH_POLL_MS", ""}}, .error = "AHU_BENCH_POLL_MS: not a whole number"},
      {.env = {{"AHU_BENCH_POLL_MS", "0"}}, .error = "from 1 to 86400000: \"0\""},
      {.env = {{"AHU_BENCH_POLL_MS", "-5"}}, .error = "\"-5\""},
      {.env = {{"AHU_BENCH_POLL_MS", "500ms"}}, .error = "\"500ms\""},
      {.env = {{"AHU_BENCH_POLL_MS", " 500"}}, .error = "\" 500\""},
      {.env = {{"AHU_BENCH_POLL_MS", "86400001"}}, .error = "\"86400001\""},
      {.env = {{"AHU_BENCH_POLL_MS", "99999999999999999999"}}, .error = "\"9999"},
      {.env = {{"AHU_BENCH_POLL_DELAY_MS", "1.5"}}, .error = "AHU_BENCH_POLL_DELAY_MS"},
      {.env = {{"AHU_BENCH_UPLINK_WINDOW_US", "-1"}}, .error = "from 0 to 1000000: \"-1\""},
      {.env = {{"AHU_BENCH_UPLINK_WINDOW_US", "1000001"}}, .error = "\"1000001\""},
  };
  for (const Case& c : cases) {
    const ahu::BenchKnobs k = Read(c.env);
    // Labels a failure with the value of the first variable in the map's sorted order. In the case
    // with two variables that is 12000, because AHU_BENCH_POLL_DELAY_MS sorts before
    // AHU_BENCH_POLL_MS.
    const std::string name = c.env.empty() ? "(none)" : c.env.begin()->second;
    EXPECT_EQ(k.pollInterval, c.interval) << name;
    EXPECT_EQ(k.pollDelay, c.delay) << name;
    EXPECT_EQ(k.uplinkWindow, c.window) << name;
    // The empty expectation needs its own branch: searching for "" succeeds in any string, so an
    // unexpected error would pass unnoticed.
    if (c.error.empty()) {
      EXPECT_EQ(k.error, "") << name;
    } else {
      EXPECT_NE(k.error.find(c.error), std::string::npos) << name << ": " << k.error;
    }
    // Compared whole, which also fixes the order of the parts: the poll interval is named before
    // the delay, although the map holds them the other way round.
    EXPECT_EQ(k.description, c.description) << name;
  }
}

}  // namespace
