// Two thousand terminals on the gateway binary with its sessions on two io threads, and
// platform commands to a few of them: every terminal is announced and its status reports
// reach the platform, and each command reaches its own unit and no other. The terminals
// are one tools/load-terminals process ("T000001" to "T002000"), the platform the local
// one. Under ThreadSanitizer (scripts/test.sh) the gateway must also report no race.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::GatewaySettings;
using ahu::testing::Process;
using ahu::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kTerminals = 2000;

std::string TerminalId(int n) { return fmt::format("T{:06d}", n); }

class ScaleTest : public ahu::testing::ConnectedGatewayTest {
 protected:
  GatewaySettings Settings() const override {
    GatewaySettings settings;
    settings.runMode = "warning";  // no debug records for two thousand terminals
    settings.serverLines = {"Threads = 2"};
    return settings;
  }

  // Per sub-device, the platform's messages with `action`.
  std::map<std::string, int> PerUnit(const std::string& action) const {
    std::map<std::string, int> counts;
    for (const auto& entry : platform_.Uplink(action)) {
      ++counts[entry.message.value("subDeviceId", "")];
    }
    return counts;
  }

  // The terminals that answered a register write ("echo: T000001 <µs>"), with how often.
  static std::map<std::string, int> Echoed(const Process& terminals) {
    std::map<std::string, int> echoed;
    const std::string out = terminals.Stdout();
    for (auto at = out.find("echo: "); at != std::string::npos; at = out.find("echo: ", at + 1)) {
      ++echoed[out.substr(at + 6, 7)];
    }
    return echoed;
  }

  // Whether every terminal has at least `count` status reports at the platform.
  bool AllReported(int count) const {
    const auto reports = PerUnit("devSend");
    if (reports.size() < static_cast<std::size_t>(kTerminals)) return false;
    for (int n = 1; n <= kTerminals; ++n) {
      auto it = reports.find(TerminalId(n));
      if (it == reports.end() || it->second < count) return false;
    }
    return true;
  }
};

TEST_F(ScaleTest, TwoThousandTerminalsOnTwoThreadsWithCommands) {
  Process terminals({LOAD_TERMINALS_BIN, "--addr", "127.0.0.1:" + std::to_string(gw_->port()),
                     "--count", std::to_string(kTerminals), "--rate", "1000"});
  // Each is polled first 10 s after it connected, within 2 s of one another.
  ASSERT_TRUE(WaitUntil([&] { return AllReported(1); }, 60s))
      << PerUnit("devSend").size() << " terminals reported\n"
      << gw_->Stderr();
  const auto logins = PerUnit("devLogin");
  EXPECT_EQ(logins.size(), static_cast<std::size_t>(kTerminals));

  // Commands for units spread over the range (and so over both threads: each new
  // connection goes to the next thread in turn). The cloud link takes one at a time
  // and holds each for 5 s.
  const std::vector<int> units = {1, 2, 667, 1000, 1333, 2000};
  std::set<std::string> commanded;
  for (std::size_t i = 0; i < units.size(); ++i) {
    commanded.insert(TerminalId(units[i]));
    platform_.SendCommand(TerminalId(units[i]), "setTemp", nlohmann::json{{"temp", 20 + i}});
  }
  ASSERT_TRUE(WaitUntil([&] { return Echoed(terminals).size() >= units.size(); }, 60s))
      << terminals.Stdout().substr(0, 4000);
  const auto echoed = Echoed(terminals);
  std::set<std::string> reached;
  for (const auto& [id, count] : echoed) {
    reached.insert(id);
    EXPECT_EQ(count, 1) << id;  // one register write each
  }
  EXPECT_EQ(reached, commanded);

  // The regular reports go on for every terminal meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return AllReported(4); }, 40s));
  EXPECT_EQ(gw_->Count("[ERRO]"), 0u) << gw_->Stdout().substr(0, 4000);
  terminals.Stop();
  EXPECT_THAT(gw_->Stderr(), Not(HasSubstr("ThreadSanitizer")));
}

}  // namespace
