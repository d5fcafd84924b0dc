// The gateway binary with its on-disk store of uplink messages: a store that cannot be
// used, a damaged one, one whose directory is removed while it runs, and kill -9 under load, again
// and again, with and without the platform answering, then an orderly stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::GatewayProcess;
using ahu::testing::GatewaySettings;
using ahu::testing::kOnline;
using ahu::testing::PlatformSim;
using ahu::testing::Process;
using ahu::testing::ReadFile;
using ahu::testing::TempDir;
using ahu::testing::UnitSim;
using ahu::testing::WaitUntil;
using ahu::testing::WriteFile;
namespace fs = std::filesystem;

const std::string kUnusable = "cannot be used: ";

GatewaySettings WithStore(const fs::path& dir, const std::string& runMode = "debug") {
  GatewaySettings s;
  s.runMode = runMode;
  s.nimbraLines = {"StoreDir = \"" + dir.string() + "\""};
  return s;
}

// The JSON text of a message in one form, whoever wrote it.
std::string Normal(const std::string& json) { return nlohmann::ordered_json::parse(json).dump(); }

// ---- a store that cannot be used --------------------------------------------------------

struct UnusableCase {
  const char* name;
  // Makes what StoreDir names (a path below `root`) unusable, and returns that path.
  fs::path (*make)(const fs::path& root);
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

const UnusableCase kUnusableCases[] = {
    {"ARegularFile",
     [](const fs::path& root) {
       WriteFile(root / "store", "not a directory");
       return root / "store";
     }},
};

class GatewayWithUnusableStore : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(GatewayWithUnusableStore, GivesAnErrorRecordAndGoesOnWithoutIt) {
  PlatformSim platform;
  TempDir root;
  const fs::path dir = GetParam().make(root.path());
  const std::string fileBefore =
      fs::is_directory(dir) ? ReadFile(dir / "uplink.db") : ReadFile(dir);
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), ahu::testing::FreePort(), WithStore(dir));
  ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
  const auto errors = gw.Find(kUnusable);
  ASSERT_EQ(errors.size(), 1u) << gw.Stdout();
  EXPECT_EQ(errors[0].text.rfind(
                "[ERRO] uplink store \"" + (dir / "uplink.db").string() + "\" " + kUnusable, 0),
            0u)
      << errors[0].text;
  EXPECT_NE(errors[0].text.find("; going on without it"), std::string::npos) << errors[0].text;

  // The uplink works as it does without a store, and the file is left as it was.
  UnitSim units(UNIT_SIM_BIN, gw.port(), {"AHU-1"}, {"--no-retry"});
  ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devSend", "AHU-1").empty(); }, 30s))
      << gw.Stdout();
  EXPECT_EQ(platform.Uplink("devLogin", "AHU-1").size(), 1u);
  EXPECT_EQ(fs::is_directory(dir) ? ReadFile(dir / "uplink.db") : ReadFile(dir), fileBefore);
  EXPECT_TRUE(gw.process().Running());
}

INSTANTIATE_TEST_SUITE_P(Stores, GatewayWithUnusableStore, ::testing::ValuesIn(kUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a damaged store, a store directory removed -----------------------------------------

// A damaged file is kept aside, whole, and a new store takes the reports.
TEST(GatewayStore, ADamagedFileIsMovedAsideAndANewStoreTakesItsPlace) {
  PlatformSim platform;
  TempDir root;
  const fs::path dir = root.path() / "store";
  fs::create_directory(dir);
  const std::string damaged(8192, '\x5a');
  WriteFile(dir / "uplink.db", damaged);
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), ahu::testing::FreePort(), WithStore(dir));
  ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
  const auto errors = gw.Find("[ERRO] uplink store ");
  ASSERT_EQ(errors.size(), 1u) << gw.Stdout();
  const std::string head = "[ERRO] uplink store \"" + (dir / "uplink.db").string() +
                           "\" is damaged (file is not a database): moved aside as \"";
  ASSERT_EQ(errors[0].text.rfind(head, 0), 0u) << errors[0].text;
  const std::string rest = errors[0].text.substr(head.size());
  const fs::path aside = rest.substr(0, rest.find('"'));
  EXPECT_EQ(aside.parent_path(), dir);
  EXPECT_EQ(ReadFile(aside), damaged);

  UnitSim units(UNIT_SIM_BIN, gw.port(), {"AHU-1"}, {"--no-retry"});
  ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devSend", "AHU-1").empty(); }, 30s))
      << gw.Stdout();
  EXPECT_TRUE(ReadFile(dir / "uplink.db").starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_TRUE(gw.process().Running());
}

// The store's directory removed while the gateway runs: the next write says so,
// ahu_gateway_store_enabled goes to 0, and the reports go on from memory.
TEST(GatewayStore, ARemovedStoreDirectoryIsNoticedAndReportsGoOn) {
  PlatformSim platform;
  TempDir root;
  const fs::path dir = root.path() / "store";
  const int statusPort = ahu::testing::FreePort();
  GatewaySettings settings = WithStore(dir);
  settings.serverLines = {"StatusAddr = \"127.0.0.1:" + std::to_string(statusPort) + "\""};
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), ahu::testing::FreePort(), settings);
  ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
  ASSERT_TRUE(gw.process().WaitForOutput("status endpoint listening on", 5s)) << gw.Stdout();
  auto storeEnabled = [&] {
    const std::string url = "http://127.0.0.1:" + std::to_string(statusPort) + "/metrics";
    return ahu::testing::Sample(ahu::testing::HttpGet(url).body, "ahu_gateway_store_enabled");
  };

  UnitSim units(UNIT_SIM_BIN, gw.port(), {"AHU-1"});
  ASSERT_TRUE(WaitUntil([&] { return !platform.Uplink("devSend", "AHU-1").empty(); }, 30s))
      << gw.Stdout();
  EXPECT_EQ(storeEnabled(), 1);

  // The next report is the next write: it finds the directory gone, and still arrives.
  const std::size_t before = platform.Uplink("devSend", "AHU-1").size();
  fs::remove_all(dir);
  const std::string said = "\" failed: its directory was removed; ";
  ASSERT_TRUE(gw.process().WaitForOutput(said, 20s)) << gw.Stdout();
  EXPECT_EQ(gw.Find(said).size(), 1u);
  EXPECT_EQ(storeEnabled(), 0);
  EXPECT_TRUE(WaitUntil([&] { return platform.Uplink("devSend", "AHU-1").size() > before; }, 5s))
      << gw.Stdout();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(gw.process().Running());
}

// ---- kill -9 under load ----------------------------------------------------------------

// What the store's file held: a copy of it and its write-ahead log, opened and checked.
struct Snapshot {
  std::string integrity;          // "ok" for an undamaged file
  std::vector<std::string> held;  // the payloads, in the order of their ids
};

Snapshot ReadStore(const fs::path& dir) {
  Snapshot snap;
  TempDir copy;
  for (const char* name : {"uplink.db", "uplink.db-wal"}) {
    if (fs::exists(dir / name)) fs::copy_file(dir / name, copy.path() / name);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((copy.path() / "uplink.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    snap.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return snap;
  }
  auto each = [db](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      row(std::string("cannot read: ") + sqlite3_errmsg(db));
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      row(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
    }
    sqlite3_finalize(st);
  };
  each("PRAGMA integrity_check", [&](std::string s) { snap.integrity += s; });
  each("SELECT payload FROM uplink ORDER BY id",
       [&](std::string s) { snap.held.push_back(std::move(s)); });
  sqlite3_close(db);
  return snap;
}

// Every message of the platform's uplink log, in one form, in arrival order.
std::vector<std::string> Arrivals(const PlatformSim& platform) {
  std::vector<std::string> out;
  for (const auto& entry : platform.Uplink()) out.push_back(entry.message.dump());
  return out;
}

TEST(GatewayStoreKill, KillNineUnderLoadLosesNothingTheStoreHeldAndNeverDamagesIt) {
  PlatformSim platform;
  TempDir root;
  const fs::path store = root.path() / "store";
  const int port = ahu::testing::FreePort();
  const GatewaySettings settings = WithStore(store, "warning");  // no record per frame
  auto first = std::make_unique<GatewayProcess>(AHU_GATEWAY_BIN, platform.url(), port, settings);
  ASSERT_TRUE(first->process().WaitForOutput(kOnline, 20s)) << first->Stdout();
  // 500 terminals, each answering every poll with its own number in register 35, and
  // connecting again 300 ms after its connection ended: 50 reports a second.
  Process terminals({LOAD_TERMINALS_BIN, "--addr", "127.0.0.1:" + std::to_string(port), "--count",
                     "500", "--rate", "250", "--answer-delay-ms", "20", "--sequence-register", "35",
                     "--reconnect-ms", "300"});

  std::vector<std::unique_ptr<GatewayProcess>> runs;
  runs.push_back(std::move(first));
  std::set<std::string> mustArrive;            // every message a store held at a kill
  std::vector<std::vector<std::string>> held;  // what each kill left, by id
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 4;
  for (int round = 0; round < kKills; ++round) {
    GatewayProcess& gw = *runs.back();
    if (round > 0) {
      ASSERT_TRUE(gw.process().WaitForOutput(kOnline, 20s)) << gw.Stdout();
    }
    // Under load: the first poll round of this start is half done.
    ASSERT_TRUE(WaitUntil([&] { return gw.Payloads().size() >= 250; }, 30s))
        << "round " << round << ": " << gw.Payloads().size() << " reports\n"
        << terminals.Stdout();
    // Every other kill comes while the platform is frozen, so that the store holds what
    // went out unacknowledged and what gathered behind it.
    const bool frozen = round % 2 == 1;
    if (frozen) platform.process().Signal(SIGSTOP);
    std::this_thread::sleep_for(frozen ? 1500ms
                                       : std::uniform_int_distribution<int>(0, 800)(random) * 1ms);
    gw.process().Signal(SIGKILL);
    ASSERT_TRUE(gw.process().Wait(5s).has_value());
    const Snapshot snap = ReadStore(store);
    EXPECT_EQ(snap.integrity, "ok") << "after kill " << round;
    for (const auto& payload : snap.held) mustArrive.insert(Normal(payload));
    held.push_back(snap.held);
    std::printf("kill %d%s: the store held %zu messages\n", round,
                frozen ? " (platform frozen)" : "", snap.held.size());
    if (frozen) platform.process().Signal(SIGCONT);
    runs.push_back(
        std::make_unique<GatewayProcess>(AHU_GATEWAY_BIN, platform.url(), port, settings));
  }
  GatewayProcess& last = *runs.back();
  ASSERT_TRUE(last.process().WaitForOutput(kOnline, 20s)) << last.Stdout();

  // What each kill left in the store arrives, the first time in the order it was written.
  auto missing = [&] {
    const auto arrived = Arrivals(platform);
    const std::set<std::string> got(arrived.begin(), arrived.end());
    std::size_t n = 0;
    for (const auto& m : mustArrive) n += got.count(m) == 0;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return missing() == 0; }, 30s))
      << missing() << " of " << mustArrive.size() << " stored messages never arrived";
  const auto arrived = Arrivals(platform);
  std::map<std::string, std::size_t> firstArrival;
  for (std::size_t i = 0; i < arrived.size(); ++i) firstArrival.emplace(arrived[i], i);
  for (int round = 0; round < kKills; ++round) {
    std::size_t previous = 0;
    for (const auto& payload : held[round]) {
      const auto at = firstArrival.find(Normal(payload));
      if (at == firstArrival.end()) continue;  // counted above
      EXPECT_GE(at->second, previous) << "kill " << round << ": out of order: " << payload;
      previous = at->second;
    }
  }
  // The frozen platform left a backlog each time: the loop did what it is for.
  for (int round = 1; round < kKills; round += 2) {
    EXPECT_GT(held[round].size(), 25u) << "kill " << round;
  }
  // No start found the store damaged or unusable.
  for (const auto& run : runs) EXPECT_TRUE(run->Find(kUnusable).empty()) << run->Stdout();
  // An orderly stop closes the store and still exits at once, with status 0.
  ASSERT_TRUE(last.process().Running());
  const auto stopAt = std::chrono::steady_clock::now();
  last.process().Signal(SIGTERM);
  EXPECT_EQ(last.process().Wait(2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1s);
  EXPECT_EQ(last.Stderr(), "");
  EXPECT_EQ(ReadStore(store).integrity, "ok");
}

}  // namespace
