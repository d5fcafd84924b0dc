// The registry (on prometheus-cpp-core): the text format, its histograms and its behaviour under
// concurrent updates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"

namespace {

using ahu::metrics::Registry;
using ::testing::HasSubstr;

// The lines of a text, each family's series (in whatever order they come) after its head.
std::vector<std::vector<std::string>> Families(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A HELP line opens a new family, and the lines up to the next one belong to it.
    if (line.starts_with("# HELP ")) out.emplace_back();
    EXPECT_FALSE(out.empty()) << line;
    // EXPECT_FALSE does not stop the function, and ASSERT_FALSE cannot be used where a value is
    // returned, so this skip keeps back() off an empty vector.
    if (out.empty()) continue;
    out.back().push_back(line);
  }
  // The HELP and TYPE lines stay in front and only the series are sorted. The min keeps the start
  // of the range within a family that has just one line.
  for (auto& f : out) std::sort(f.begin() + std::min<size_t>(2, f.size()), f.end());
  return out;
}

TEST(Registry, WritesEachFamilyOnceWithAllItsSeries) {
  Registry r;
  auto& ok = r.NewCounter("x_polls_total", "Polls by outcome.", {{"outcome", "ok"}});
  // The same name with other labels adds a series to the existing family instead of starting a
  // second one.
  auto& lost =
      r.NewCounter("x_polls_total", "ignored: the first help stays", {{"outcome", "lost"}});
  auto& up = r.NewGauge("x_up", "Up.");
  auto& h = r.NewHistogram("x_wait_seconds", "Waits.", {0.1, 1}, {{"path", "a\"b"}});
  auto& big = r.NewCounter("x_bytes_total", "Bytes.");
  ok.Inc(3);
  lost.Inc();
  up.Set(-2);
  // Buckets are cumulative and include their bound: 0.1 counts from le="0.1" on, 0.5 from le="1"
  // on and 7 only in +Inf, giving 1, 2 and 3. The sum is 0.1 + 0.5 + 7 = 7.6.
  h.Observe(0.1);  // on a bound: counted in that bucket
  h.Observe(0.5);
  h.Observe(7);
  big.Set(1'000'000'000'000);  // exactly, as every integer a double holds
  big.Set(5);                  // a sampled total never falls
  std::string out;
  r.Render(out);
  // Series are listed here in byte order, as Families sorts them: "+Inf" comes before "0.1"
  // because '+' sorts before the digits.
  std::vector<std::vector<std::string>> expected = {
      {"# HELP x_polls_total Polls by outcome.", "# TYPE x_polls_total counter",
       "x_polls_total{outcome=\"lost\"} 1", "x_polls_total{outcome=\"ok\"} 3"},
      {"# HELP x_bytes_total Bytes.", "# TYPE x_bytes_total counter",
       "x_bytes_total 1000000000000"},
      {"# HELP x_up Up.", "# TYPE x_up gauge", "x_up -2"},
      {"# HELP x_wait_seconds Waits.", "# TYPE x_wait_seconds histogram",
       "x_wait_seconds_bucket{path=\"a\\\"b\",le=\"+Inf\"} 3",
       "x_wait_seconds_bucket{path=\"a\\\"b\",le=\"0.1\"} 1",
       "x_wait_seconds_bucket{path=\"a\\\"b\",le=\"1\"} 2",
       "x_wait_seconds_count{path=\"a\\\"b\"} 3", "x_wait_seconds_sum{path=\"a\\\"b\"} 7.6"},
  };
  // Both sides are sorted, so the test does not depend on the order in which the registry writes
  // its families.
  auto families = Families(out);
  std::sort(families.begin(), families.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(families, expected) << out;
  EXPECT_EQ(big.Value(), 1'000'000'000'000u);
}

// prometheus-cpp 1.0.1 writes help texts as they are: a line feed or a backslash in one
// would break the text, so they are refused.
TEST(Registry, RefusesHelpThatTheTextCannotCarry) {
  Registry r;
  EXPECT_THROW(r.NewGauge("a", "two\nlines"), std::invalid_argument);
  EXPECT_THROW(r.NewGauge("b", "back\\slash"), std::invalid_argument);
  // A label name may appear only once in a series, even with different values.
  EXPECT_THROW(r.NewCounter("c_total", "h", {{"x", "1"}, {"x", "2"}}), std::invalid_argument);
}

TEST(Registry, RefusesBadNamesAndATypeChange) {
  Registry r;
  EXPECT_THROW(r.NewCounter("", "h"), std::invalid_argument);
  EXPECT_THROW(r.NewCounter("1abc", "h"), std::invalid_argument);
  EXPECT_THROW(r.NewCounter("a-b", "h"), std::invalid_argument);
  EXPECT_NO_THROW(r.NewCounter("a:b_9", "h"));
  // Relies on the counter registered just above: a family keeps its type, so the same valid name
  // is refused for a gauge.
  EXPECT_THROW(r.NewGauge("a:b_9", "h"), std::invalid_argument);
  // Bounds must rise strictly; two equal ones are refused.
  EXPECT_THROW(r.NewHistogram("h", "h", {1, 1}), std::invalid_argument);
}

TEST(Registry, ValueText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-3, "-3"},
      {1e15, "1000000000000000"},
      {0.25, "0.25"},
      {1.0 / 3, "0.3333333333333333"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing texts lets NaN be checked like the others, though as a number it equals nothing,
  // itself included.
  for (const Case& c : cases) EXPECT_EQ(ahu::metrics::ValueText(c.value), c.text) << c.value;
}

TEST(Registry, LabelValuesAreEscaped) {
  // Without labels there are no braces either, so a plain series is just its name.
  EXPECT_EQ(ahu::metrics::LabelText({}), "");
  // The value holds a backslash, a quote and a line feed; each becomes a two-character escape,
  // which keeps the series on one line. A label with an empty value is still written.
  EXPECT_EQ(ahu::metrics::LabelText({{"a", "x\\y\"z\nw"}, {"b", ""}}),
            "{a=\"x\\\\y\\\"z\\nw\",b=\"\"}");
}

// Updates from several threads lose nothing.
TEST(Registry, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& c = r.NewCounter("c_total", "c");
  auto& g = r.NewGauge("g", "g");
  auto& h = r.NewHistogram("h", "h", {1});
  constexpr int kThreads = 4, kEach = 50'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        // Two threads add 50,000 each and two take away as much, so the gauge must end at 0; a
        // lost update would show as a remainder.
        g.Add(t % 2 == 0 ? 1 : -1);
        // 0.5 falls under the bound 1 and 2.0 only under +Inf, so half of the observations reach
        // the first bucket.
        h.Observe(i % 2 == 0 ? 0.5 : 2.0);
      }
    });
  }
  // A reader alongside sees counts that never fall.
  uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    const auto snap = h.Read();
    // Must hold in a snapshot taken mid-update too: a higher bucket includes the lower ones.
    EXPECT_LE(snap.cumulative[0], snap.cumulative[1]);
    EXPECT_GE(snap.cumulative[1], last);
    last = snap.cumulative[1];
  }
  // Exact totals can be expected only once the writers have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(g.Value(), 0);
  const auto snap = h.Read();
  EXPECT_EQ(snap.cumulative[0], uint64_t{kThreads} * kEach / 2);
  EXPECT_EQ(snap.cumulative[1], uint64_t{kThreads} * kEach);
  // 200,000 observations make 100,000 pairs of 0.5 + 2.0, so the sum is 250,000. Multiples of a
  // half add up without rounding at this size.
  EXPECT_DOUBLE_EQ(snap.sum, kThreads * kEach / 2 * 2.5);
}

}  // namespace
