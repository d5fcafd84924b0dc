// The benchmark knobs: read only when set, and refused when they are not a duration.
#include "bench_knobs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;

ahu::BenchKnobs Read(const std::map<std::string, std::string>& env) {
  return ahu::ReadBenchKnobs([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(BenchKnobs, ReadOnlyWhenSetAndOnlyAsWholeMilliseconds) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<milliseconds> interval, delay;
    std::string error;  // a part of it
    std::string description;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, "", ""},
      {{{"AHU_BENCH_OTHER", "5"}}, std::nullopt, std::nullopt, "", ""},
      {{{"AHU_BENCH_POLL_MS", "500"}},
       milliseconds(500),
       std::nullopt,
       "",
       "AHU_BENCH_POLL_MS=500"},
      {{{"AHU_BENCH_POLL_MS", "250"}, {"AHU_BENCH_POLL_DELAY_MS", "12000"}},
       milliseconds(250),
       milliseconds(12000),
       "",
       "AHU_BENCH_POLL_MS=250 AHU_BENCH_POLL_DELAY_MS=12000"},
      {{{"AHU_BENCH_POLL_DELAY_MS", "1"}},
       std::nullopt,
       milliseconds(1),
       "",
       "AHU_BENCH_POLL_DELAY_MS=1"},
      {{{"AHU_BENCH_POLL_MS", "86400000"}},
       milliseconds(86400000),
       std::nullopt,
       "",
       "AHU_BENCH_POLL_MS=86400000"},
      // Anything else is refused, naming the variable and the value.
      {{{"AHU_BENCH_POLL_MS", ""}}, std::nullopt, std::nullopt, "AHU_BENCH_POLL_MS", ""},
      {{{"AHU_BENCH_POLL_MS", "0"}}, std::nullopt, std::nullopt, "\"0\"", ""},
      {{{"AHU_BENCH_POLL_MS", "-5"}}, std::nullopt, std::nullopt, "\"-5\"", ""},
      {{{"AHU_BENCH_POLL_MS", "500ms"}}, std::nullopt, std::nullopt, "\"500ms\"", ""},
      {{{"AHU_BENCH_POLL_MS", " 500"}}, std::nullopt, std::nullopt, "\" 500\"", ""},
      {{{"AHU_BENCH_POLL_MS", "86400001"}}, std::nullopt, std::nullopt, "86400001", ""},
      {{{"AHU_BENCH_POLL_MS", "99999999999999999999"}}, std::nullopt, std::nullopt, "9999", ""},
      {{{"AHU_BENCH_POLL_DELAY_MS", "1.5"}},
       std::nullopt,
       std::nullopt,
       "AHU_BENCH_POLL_DELAY_MS: not a number",
       ""},
  };
  for (const Case& c : cases) {
    const ahu::BenchKnobs k = Read(c.env);
    const std::string name = c.env.empty() ? "(none)" : c.env.begin()->second;
    EXPECT_EQ(k.pollInterval, c.interval) << name;
    EXPECT_EQ(k.pollDelay, c.delay) << name;
    if (c.error.empty()) {
      EXPECT_EQ(k.error, "") << name;
    } else {
      EXPECT_NE(k.error.find(c.error), std::string::npos) << name << ": " << k.error;
    }
    EXPECT_EQ(k.description, c.description) << name;
  }
}

}  // namespace
