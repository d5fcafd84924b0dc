// The terminal table: rows follow their handles, and a reader copying shard by shard
// while sessions come and go sees every row that stayed open exactly once.
#include "metrics/terminals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using ahu::metrics::PollOutcome;
using ahu::metrics::TerminalHandle;
using ahu::metrics::TerminalRow;
using ahu::metrics::TerminalTable;
using ahu::metrics::WallTime;

std::vector<TerminalRow> AllRows(const TerminalTable& table) {
  std::vector<TerminalRow> rows;
  for (size_t s = 0; s < TerminalTable::kShards; ++s) table.CopyShard(s, rows);
  return rows;
}

WallTime At(int seconds) { return WallTime{} + std::chrono::seconds(seconds); }

TEST(TerminalTable, ARowFollowsItsSession) {
  TerminalTable table;
  TerminalHandle a = table.Open("10.0.0.1:5000", At(100));
  TerminalHandle b = table.Open("10.0.0.2:5000", At(101));
  EXPECT_EQ(table.Open(), 2u);
  EXPECT_EQ(table.Registered(), 0u);

  a.Registered("AHU-1", At(110));
  a.Registered("AHU-1", At(111));  // counted once
  EXPECT_EQ(table.Registered(), 1u);

  const auto okBefore = ahu::metrics::Gateway().polls[0]->Value();
  a.Poll(PollOutcome::Ok, At(120));
  a.Poll(PollOutcome::Timeout, At(130), "no answer within 5000 ms");
  a.Poll(PollOutcome::CrcError, At(140), "modbus: bad crc");
  EXPECT_EQ(ahu::metrics::Gateway().polls[0]->Value(), okBefore + 1);

  auto rows = AllRows(table);
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.serial < y.serial; });
  const TerminalRow& r = rows[0];
  EXPECT_EQ(r.id, "AHU-1");
  EXPECT_EQ(r.peer, "10.0.0.1:5000");
  EXPECT_EQ(r.connectedAt, At(100));
  EXPECT_EQ(r.registeredAt, At(111));
  EXPECT_EQ(r.lastGoodPoll, At(120));
  EXPECT_EQ(r.consecutiveFailedPolls, 2u);
  EXPECT_EQ(r.lastError, "modbus: bad crc");
  EXPECT_EQ(r.polls, (std::array<uint64_t, 5>{1, 1, 1, 0, 0}));
  EXPECT_EQ(rows[1].id, "");
  EXPECT_LT(rows[0].serial, rows[1].serial);

  a.Poll(PollOutcome::Ok, At(150));  // a good poll ends the run of failures
  EXPECT_EQ(AllRows(table)[0].consecutiveFailedPolls + AllRows(table)[1].consecutiveFailedPolls,
            0u);

  TerminalHandle moved = std::move(a);
  EXPECT_FALSE(a);
  a.Poll(PollOutcome::Ok, At(160));  // an empty handle changes no row
  moved.Close();
  EXPECT_EQ(table.Open(), 1u);
  EXPECT_EQ(table.Registered(), 0u);
  rows = AllRows(table);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer, "10.0.0.2:5000");
}

TEST(TerminalTable, ReadersSeeStableRowsExactlyOnceWhileOthersComeAndGo) {
  TerminalTable table;
  constexpr int kStable = 3000;
  std::vector<TerminalHandle> stable;
  for (int i = 0; i < kStable; ++i) {
    stable.push_back(table.Open("s", At(i)));
    stable.back().Registered("stable-" + std::to_string(i), At(i));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, t] {
      std::vector<TerminalHandle> mine;
      for (int i = 0; !stop.load(); ++i) {
        mine.push_back(table.Open("c", At(i)));
        mine.back().Registered("churn-" + std::to_string(t), At(i));
        mine.back().Poll(PollOutcome::Timeout, At(i), "no answer");
        if (mine.size() > 50) mine.erase(mine.begin(), mine.begin() + 25);
      }
    });
  }
  for (int pass = 0; pass < 20; ++pass) {
    std::map<std::string, int> seen;
    for (const auto& row : AllRows(table)) {
      if (row.id.starts_with("stable-")) ++seen[row.id];
    }
    ASSERT_EQ(seen.size(), size_t{kStable});
    for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << id;
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(table.Open(), size_t{kStable});
  EXPECT_EQ(table.Registered(), size_t{kStable});
}

}  // namespace
