// The rate benchmark at a small scale: 200 terminals offered 400 rounds a second. The
// gateway polls them every 500 ms only if the benchmark knobs reach it (at its default
// 10 s it would carry a twentieth), every report written must reach the subscriber, and
// the floor beside it must be measured in the same run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Process;

nlohmann::json Figures(const std::string& out) {
  const std::string marker = "\nrate-bench: {";
  const auto at = out.rfind(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size() - 1;
  const auto end = out.find('\n', begin);
  return nlohmann::json::parse(out.substr(begin, end - begin), nullptr, false);
}

TEST(RateBenchSmoke, TheGatewayCarriesWhatIsOfferedAndEveryReportArrives) {
  Process bench({"/usr/bin/env", "python3", RATE_BENCH_SCRIPT, "--target", "gateway", "--terminals",
                 "200", "--poll-ms", "500", "--connect-seconds", "1", "--window", "3",
                 "--warmup-polls", "2", "--runs", "1", "--build-dir", BUILD_DIR});
  ASSERT_EQ(bench.Wait(180s), 0) << bench.Stdout() << bench.Stderr();
  const auto f = Figures(bench.Stdout());
  ASSERT_TRUE(f.is_object()) << bench.Stdout();
  const auto& steps = f["runs"]["1"][0]["steps"];
  ASSERT_EQ(steps.size(), 2u) << f.dump();
  for (const auto& step : steps) {
    const std::string loop = step["loop"];
    EXPECT_GT(step["carried_share"].get<double>(), 0.9) << loop << ": " << step.dump();
    EXPECT_GT(step["reports_written"].get<int>(), 0) << loop << ": " << step.dump();
    EXPECT_EQ(step["reports_received"], step["reports_written"]) << loop << ": " << step.dump();
    EXPECT_TRUE(step["cpu_us_per_round"].is_number()) << loop << ": " << step.dump();
  }
  EXPECT_EQ(steps[0]["loop"], "server");
  EXPECT_EQ(steps[1]["loop"], "floor");
}

}  // namespace
