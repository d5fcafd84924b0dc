// The capacity benchmark at a small scale: 50 terminals for about half a minute. Checks
// that it ran and printed every figure, not what the figures are.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Process;

// Reads the JSON from the last marker line. This marker stops before the brace, so the text begins
// right behind it. A missing marker gives null and bad JSON a discarded value, both caught by
// is_object() in the test.
nlohmann::json Figures(const std::string& out) {
  const std::string marker = "\nscale-bench: ";
  const auto at = out.rfind(marker);
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at + marker.size());
  return nlohmann::json::parse(out.substr(at + marker.size(), end - at - marker.size()), nullptr,
                               false);
}

TEST(ScaleBenchSmoke, FiftyTerminalsGiveEveryFigure) {
  Process bench({"/usr/bin/env", "python3", SCALE_BENCH_SCRIPT, "--terminals", "50",
                 "--connect-seconds", "1", "--window", "8", "--breakdown", "0", "--gateway",
                 AHU_GATEWAY_BIN, "--load-terminals", LOAD_TERMINALS_BIN, "--poll-floor",
                 POLL_FLOOR_BIN});
  ASSERT_EQ(bench.Wait(120s), 0) << bench.Stdout() << bench.Stderr();
  const auto f = Figures(bench.Stdout());
  ASSERT_TRUE(f.is_object()) << bench.Stdout();

  // All 50 terminals must be held in both the gateway's and the floor's measurement; otherwise the
  // per-round costs would be compared under different loads.
  EXPECT_EQ(f["held"], 50) << f.dump();
  EXPECT_EQ(f["floor_held"], 50) << f.dump();
  EXPECT_GT(f["gateway_rounds_per_s"].get<double>(), 0) << f.dump();
  EXPECT_GT(f["devsend_per_s"].get<double>(), 0) << f.dump();
  // A count above zero shows that the distribution was built from real samples.
  EXPECT_GT(f["lateness_us"]["count"].get<int>(), 0) << f.dump();
  EXPECT_GT(f["first_poll_after_connect_ms"]["count"].get<int>(), 0) << f.dump();
  // The values depend on the machine, so only their type is checked; a null, as for a figure that
  // couldn't be computed, fails here.
  for (const char* key : {"gateway_cpu_us_per_round", "floor_cpu_us_per_round",
                          "cpu_ratio_to_floor", "user_bytes_per_terminal"}) {
    EXPECT_TRUE(f[key].is_number()) << key << ": " << f.dump();
  }
}

}  // namespace
