// The units the gateway knows, with simulated units that go offline and come back: their
// counts and last close reason kept, their connections counted, ?state=offline listing
// exactly the gone ones, /terminals/KEY with the last status values and events, gzip
// answers that decode to the same list, and the list kept across a restart with a store
// directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/ops/ops_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::HttpAnswer;
using ahu::testing::HttpGet;
using ahu::testing::OpsConfig;
using ahu::testing::Process;
using ahu::testing::StatusGatewayTest;
using ahu::testing::UnitSim;
using ahu::testing::WaitUntil;
using ::testing::HasSubstr;

using Units = StatusGatewayTest;

std::set<std::string> IdsOf(const nlohmann::json& list) {
  std::set<std::string> ids;
  for (const auto& t : list["terminals"]) ids.insert(t["id"].get<std::string>());
  return ids;
}

nlohmann::json Unit(const nlohmann::json& list, const std::string& id) {
  for (const auto& t : list["terminals"]) {
    if (t["id"] == id) return t;
  }
  return {};
}

TEST_F(Units, GoOfflineAndComeBackWithTheirCounts) {
  UnitSim stays(UNIT_SIM_BIN, terminalPort_, {"AHU-0001", "AHU-MUTE"},
                {"--fault", "AHU-MUTE:silent"});
  auto leaves = std::make_unique<UnitSim>(UNIT_SIM_BIN, terminalPort_,
                                          std::vector<std::string>{"AHU-0003", "AHU-0004"});
  auto list = [&](const std::string& query) {
    return nlohmann::json::parse(Get("/terminals" + query).body);
  };
  nlohmann::json all;
  // Registered 10 s after the connection; the good ones' first answer right after.
  ASSERT_TRUE(WaitUntil(
      [&] {
        all = list("?state=online");
        return all["count"] == 4 && Unit(all, "AHU-0003")["polls"]["ok"] >= 1 &&
               Unit(all, "AHU-0001")["polls"]["ok"] >= 1;
      },
      40s))
      << all.dump();
  EXPECT_EQ(list("?state=offline")["count"], 0);
  const int okBefore = Unit(all, "AHU-0003")["polls"]["ok"];

  leaves->Stop();
  nlohmann::json offline;
  ASSERT_TRUE(WaitUntil(
      [&] {
        offline = list("?state=offline&sort=closed_at");
        return offline["count"] == 2;
      },
      20s))
      << offline.dump();
  EXPECT_EQ(IdsOf(offline), (std::set<std::string>{"AHU-0003", "AHU-0004"}));
  for (const auto& t : offline["terminals"]) {
    EXPECT_EQ(t["close_reason"], "end_of_stream") << t.dump();
    EXPECT_TRUE(t["closed_at"].is_string()) << t.dump();
    EXPECT_EQ(t["sessions"], 0) << t.dump();
  }
  EXPECT_GE(Unit(offline, "AHU-0003")["polls"]["ok"], okBefore);
  EXPECT_EQ(IdsOf(list("?state=online")), (std::set<std::string>{"AHU-0001", "AHU-MUTE"}));
  std::string metrics = Get("/metrics").body;
  EXPECT_EQ(ahu::testing::Sample(metrics, "ahu_gateway_terminals_known"), 4);
  EXPECT_EQ(ahu::testing::Sample(metrics, "ahu_gateway_terminals_offline"), 2);

  // One of them comes back: the same unit, its counts going on, two connections.
  UnitSim back(UNIT_SIM_BIN, terminalPort_, {"AHU-0003"});
  nlohmann::json returned;
  ASSERT_TRUE(WaitUntil(
      [&] {
        returned = Unit(list("?id=0003&limit=10"), "AHU-0003");
        return !returned.is_null() && returned["state"] == "online" &&
               returned["polls"]["ok"] > okBefore;
      },
      40s))
      << returned.dump();
  EXPECT_EQ(returned["connections"], 2);
  EXPECT_EQ(returned["close_reason"], "end_of_stream");  // the last close's, still
  EXPECT_EQ(IdsOf(list("?state=offline")), (std::set<std::string>{"AHU-0004"}));

  // One unit's own view: the last status values and the events.
  const HttpAnswer detail = Get("/terminals/" + returned["key"].get<std::string>());
  ASSERT_EQ(detail.status, 200);
  const auto unit = nlohmann::json::parse(detail.body);
  EXPECT_EQ(unit["status"].size(), 19u) << unit.dump();
  EXPECT_EQ(unit["status"]["power"], 1) << unit.dump();  // the simulated units are on
  EXPECT_TRUE(unit["status_at"].is_string());
  // (The poll under way when the terminal went failed too, with the end of the stream.)
  std::vector<std::string> kinds;
  for (const auto& e : unit["events"]) {
    if (e["event"] == "poll_failed") continue;
    kinds.push_back(e["event"].get<std::string>() + (e.contains("reason") ? " " : "") +
                    e.value("reason", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "closed end_of_stream", "connected"}))
      << unit.dump();

  // The silent unit fails its polls: failing from the third in a row, with its events.
  nlohmann::json mute;
  ASSERT_TRUE(WaitUntil(
      [&] {
        mute = list("?state=failing");
        return mute["count"] == 1;
      },
      60s))
      << mute.dump();
  EXPECT_EQ(IdsOf(mute), (std::set<std::string>{"AHU-MUTE"}));
  metrics = Get("/metrics").body;
  EXPECT_EQ(ahu::testing::Sample(metrics, "ahu_gateway_terminals_failing"), 1);
  const auto muteDetail = nlohmann::json::parse(Get("/terminals/AHU-MUTE").body);
  const auto& failed = muteDetail["events"].back();
  EXPECT_EQ(failed["event"], "poll_failed");
  EXPECT_EQ(failed["outcome"], "timeout");
  EXPECT_GE(failed["count"], 3);

  // The gzip answer decodes to the same list.
  const HttpAnswer gzip = ahu::testing::HttpGet(Url("/terminals?sort=id"), "gzip");
  EXPECT_THAT(gzip.headers, HasSubstr("Content-Encoding: gzip"));
  EXPECT_EQ(IdsOf(nlohmann::json::parse(gzip.body)), IdsOf(list("?sort=id")));
}

// With a store directory the list survives a restart: the units come back offline, those
// that were online gone at the stop with the reason "shutdown".
TEST_F(Units, AreKeptAcrossARestartWithAStoreDirectory) {
  gw_->Signal(SIGTERM);
  ASSERT_TRUE(gw_->Wait(10s));
  const auto store = dir_.path() / "store";
  auto start = [&] {
    ahu::testing::WriteFile(dir_.path() / "config.toml",
                            OpsConfig(platform_.url(), terminalPort_, statusPort_) +
                                "StoreDir = \"" + store.string() + "\"\n");
    gw_ = std::make_unique<Process>(
        std::vector<std::string>{AHU_GATEWAY_BIN},
        ahu::testing::ProcessOptions{.env = {{"NO_COLOR", "1"}}, .cwd = dir_.path()});
    return gw_->WaitForOutput("status endpoint listening on", 20s);
  };
  ASSERT_TRUE(start()) << gw_->Stdout();
  {
    UnitSim units(UNIT_SIM_BIN, terminalPort_, {"AHU-0001", "AHU-0002"});
    ASSERT_TRUE(WaitUntil([&] { return TerminalIds().size() == 2; }, 30s));
    units.Stop();
    ASSERT_TRUE(WaitUntil(
        [&] { return nlohmann::json::parse(Get("/terminals?state=offline").body)["count"] == 2; },
        10s));
  }
  UnitSim stays(UNIT_SIM_BIN, terminalPort_, {"AHU-0001"});
  ASSERT_TRUE(WaitUntil([&] { return TerminalIds().size() == 1; }, 30s));
  gw_->Signal(SIGTERM);
  ASSERT_TRUE(gw_->Wait(10s));
  EXPECT_TRUE(std::filesystem::exists(store / "known-units.jsonl"));

  ASSERT_TRUE(start()) << gw_->Stdout();
  EXPECT_THAT(gw_->Stdout(), HasSubstr("known units: 2 read from"));
  const auto after = nlohmann::json::parse(Get("/terminals?sort=id").body);
  ASSERT_EQ(IdsOf(after), (std::set<std::string>{"AHU-0001", "AHU-0002"})) << after.dump();
  EXPECT_EQ(Unit(after, "AHU-0001")["close_reason"], "shutdown");
  EXPECT_EQ(Unit(after, "AHU-0002")["close_reason"], "end_of_stream");
  EXPECT_EQ(Unit(after, "AHU-0001")["state"], "offline");
  EXPECT_EQ(Unit(after, "AHU-0001")["connections"], 2);
}

}  // namespace
