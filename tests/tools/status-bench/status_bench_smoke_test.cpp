// The status endpoint's benchmarks at a small scale: each runs and prints every figure
// (not what the figures are).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Process;
using ::testing::HasSubstr;

TEST(StatusBenchSmoke, KnownUnitsGivesEveryFigure) {
  Process bench({STATUS_BENCH_BIN, "--known-units", "2000", "--runs", "1"});
  ASSERT_EQ(bench.Wait(60s), 0) << bench.Stdout() << bench.Stderr();
  const std::string out = bench.Stdout();
  // The endpoint labels stop at the opening parenthesis, so what is printed inside it is free to
  // vary.
  for (const char* figure :
       {"a unit with its status and events", "its identifier alone, in a hash set (the floor)",
        "/healthz (", "/terminals?state=failing (", "/terminals?sort=id&limit=100 ("}) {
    EXPECT_THAT(out, HasSubstr(figure)) << out;
  }
}

// Offers 2000 units under a bound of 4 MiB, given as --flood-mb 4, and looks for the heading that
// repeats both numbers; a run that ignored either option would fail on it.
TEST(StatusBenchSmoke, FloodGivesEveryFigure) {
  Process bench({STATUS_BENCH_BIN, "--flood", "2000", "--flood-mb", "4", "--runs", "1"});
  ASSERT_EQ(bench.Wait(60s), 0) << bench.Stdout() << bench.Stderr();
  const std::string out = bench.Stdout();
  for (const char* figure :
       {"after 2000 strangers, against a bound of 4 MiB:", "units kept",
        "their bytes as the table counts them", "the heap in use by the table",
        "the kept identifiers alone, in a hash set (the floor)", "the saved list"}) {
    EXPECT_THAT(out, HasSubstr(figure)) << out;
  }
}

// Needs Python and a browser besides the built binaries, hence the longer time limit than for the
// other two benchmarks.
TEST(StatusBenchSmoke, ThePageBenchDrawsInChromium) {
  Process bench({"/usr/bin/env", "python3", PAGE_BENCH_SCRIPT, "--build-dir", BUILD_DIR, "--units",
                 "300", "--runs", "1", "--refreshes", "1", "--refresh-ms", "300"});
  ASSERT_EQ(bench.Wait(120s), 0) << bench.Stdout() << bench.Stderr();
  const std::string out = bench.Stdout();
  // The line break and indentation are part of the match: they tie each "first draw" to its own
  // heading, so one figure can't stand in for both the 300 units and the empty page.
  EXPECT_THAT(out, HasSubstr("300 units:\n  first draw")) << out;
  EXPECT_THAT(out, HasSubstr("0 units (the floor):\n  first draw")) << out;
  EXPECT_THAT(out, HasSubstr("refresh (median of each run)")) << out;
}

}  // namespace
