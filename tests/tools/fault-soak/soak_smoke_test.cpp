// The fault soak at a small scale: five terminals for about half a minute, the broker
// killed once. Checks that the run completed and printed its report, not what it found.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Process;

// Takes the last line that starts with the marker, so earlier output can't be mistaken for it. The
// marker ends in the opening brace, hence the step back by one to keep it in the JSON. Without a
// marker the result is null, and text that doesn't parse gives a discarded value instead of an
// exception; neither passes the caller's is_object().
nlohmann::json Figures(const std::string& out) {
  const std::string marker = "\nfault-soak: {";
  const auto at = out.rfind(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size() - 1;
  const auto end = out.find('\n', from);
  // With no closing newline `end` is npos, and substr cuts the huge count down to the rest of the
  // output.
  return nlohmann::json::parse(out.substr(from, end - from), nullptr, false);
}

TEST(FaultSoakSmoke, FiveTerminalsThroughABrokerKill) {
  Process soak({"/usr/bin/env", "python3", FAULT_SOAK_SCRIPT, "--terminals", "5",
                "--connect-seconds", "1", "--duration", "26", "--schedule", "kill@14:3",
                "--gateway", AHU_GATEWAY_BIN, "--load-terminals", LOAD_TERMINALS_BIN});
  ASSERT_EQ(soak.Wait(120s), 0) << soak.Stdout() << soak.Stderr();
  const std::string out = soak.Stdout();
  for (const char* line :
       {"reports answered", "decoded by the gateway", "received", "lost", "duplicated",
        "reconnected after broker back", "faults:", "gateway memory (VmRSS)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing from:\n" << out;
  }
  const auto f = Figures(out);
  ASSERT_TRUE(f.is_object()) << out;
  EXPECT_EQ(f["completed"], true) << f.dump();
  EXPECT_GT(f["answered"].get<int>(), 0) << f.dump();
  // These counts vary with the timing of the kill, so only their presence as numbers is checked.
  for (const char* key : {"decoded", "received", "lost", "duplicated", "lost_not_decoded"}) {
    EXPECT_TRUE(f[key].is_number()) << key << ": " << f.dump();
  }
  // Fatal, because the lines below index the first fault.
  ASSERT_EQ(f["faults"].size(), 1u) << f.dump();
  EXPECT_EQ(f["faults"][0]["fault"], "kill@14:3");
  EXPECT_TRUE(f["faults"][0]["began_s"].is_number()) << f.dump();
  EXPECT_TRUE(f["faults"][0]["ended_s"].is_number()) << f.dump();
  EXPECT_FALSE(f["rss"]["samples"].empty()) << f.dump();
}

}  // namespace
