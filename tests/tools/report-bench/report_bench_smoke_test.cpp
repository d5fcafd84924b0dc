// The report benchmark at a small scale: it registers and authenticates with the local
// platform in front of its mosquitto, every report it publishes arrives, and it prints
// its figures (not what they are).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Process;
using ahu::support::TempDir;
using ::testing::HasSubstr;

TEST(ReportBenchSmoke, EveryReportArrives) {
  const TempDir dir;
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* store;
  } cases[] = {
      {"plain MQTT", {}, "store:              off"},
      {"over TLS with a client certificate", {"--tls"}, "store:              off"},
      {"through the store",
       {"--store-dir", (dir.path() / "store").string()},
       "store:              on ("},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {REPORT_BENCH_BIN, "--reports", "2000", "--units", "20"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process bench(argv);
    ASSERT_EQ(bench.Wait(60s), 0) << c.name << "\n" << bench.Stdout() << bench.Stderr();
    const std::string out = bench.Stdout();
    EXPECT_THAT(out, HasSubstr("received:           2000 of 2000 in ")) << c.name << "\n" << out;
    EXPECT_THAT(out, HasSubstr(c.store)) << c.name << "\n" << out;
    // The platform is a child of the bench as well; its CPU time is taken out of the
    // broker's, which can then be no less than nothing.
    std::smatch broker;
    ASSERT_TRUE(
        std::regex_search(out, broker, std::regex(R"((-?[0-9.]+) us broker and mosquitto_sub)")))
        << c.name << "\n"
        << out;
    EXPECT_GT(std::stod(broker[1]), 0) << c.name << "\n" << out;
  }
}

}  // namespace
