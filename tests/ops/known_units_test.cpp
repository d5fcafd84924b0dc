// The known units saved and read back: every unit with its figures, status and events, an
// identifier of any bytes, online units back as gone at the save with reason "shutdown",
// the offline order kept, damaged lines skipped.
#include "ops/known_units.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tools/support-cpp/process.h"

namespace {

using ahu::metrics::CloseReason;
using ahu::metrics::PollOutcome;
using ahu::metrics::TerminalDetail;
using ahu::metrics::TerminalHandle;
using ahu::metrics::TerminalTable;
using ahu::metrics::WallTime;

// Sends unit tables through a file and back, with event times given as milliseconds after the
// default WallTime so that results compare exactly. A table is filled through handles that are
// opened, registered, polled and closed; SaveKnownUnits writes it, LoadKnownUnits fills a second
// table, and Find fetches the details to compare. The later tests give the loader a missing and a
// hand-written file, then drive the saver. Each test works in its own temporary directory.
WallTime At(int64_t ms) { return WallTime{} + std::chrono::milliseconds(ms); }

// A miss is reported without stopping the test, because the fatal ASSERT macros cannot be used in
// a function that returns a value; the caller then compares whatever is in d.
TerminalDetail Find(const TerminalTable& t, std::string_view id) {
  TerminalDetail d;
  EXPECT_TRUE(t.Find(id, d)) << id;
  return d;
}

TEST(KnownUnits, ComeBackAfterARestart) {
  ahu::support::TempDir dir;
  const auto path = ahu::ops::KnownUnitsPath(dir.path().string());
  // The length must match the bytes written here: A, 01, <, ff, /, %, + and a blank make 8.
  const std::string odd("A\x01<\xff/%+ ", 8);  // not UTF-8, and URL-special
  {
    TerminalTable before;
    TerminalHandle gone = before.Open("10.0.0.1:1", At(1'000));
    gone.Registered(odd, At(2'000));
    gone.Poll(PollOutcome::Ok, At(3'000));
    const uint16_t status[] = {1, 2, 65535};
    gone.Status(status, At(3'000));
    // One failure after a good poll: the failed streak becomes 1 and the error is dated 4000,
    // while lastGoodPoll stays at 3000.
    gone.Poll(PollOutcome::Timeout, At(4'000), "no answer within 5000 ms");
    gone.SetCloseReason(CloseReason::WriteDeadline);
    gone.Close(At(5'000));
    TerminalHandle older = before.Open("10.0.0.2:1", At(100));
    older.Registered("older", At(200));
    // Closed later in the code than the first unit but at an earlier time, 300 against 5000, so
    // forgetting this one first shows that call order does not decide.
    older.Close(At(300));
    TerminalHandle online = before.Open("10.0.0.3:1", At(6'000));
    online.Registered("online", At(7'000));
    ASSERT_FALSE(ahu::ops::SaveKnownUnits(before, path, At(9'000)));

    // Room for exactly the three saved units, so one more registration has to push one out.
    TerminalTable after({.maxUnits = 3});
    const auto loaded = ahu::ops::LoadKnownUnits(after, path);
    EXPECT_FALSE(loaded.err);
    EXPECT_EQ(loaded.units, 3u);
    EXPECT_EQ(loaded.skipped, 0u);
    EXPECT_EQ(after.Known(), 3u);
    EXPECT_EQ(after.Offline(), 3u);

    const TerminalDetail was = Find(before, odd), is = Find(after, odd);
    EXPECT_EQ(is.row.peer, was.row.peer);
    EXPECT_EQ(is.row.firstSeen, At(2'000));
    EXPECT_EQ(is.row.lastSeen, was.row.lastSeen);
    EXPECT_EQ(is.row.closedAt, At(5'000));
    EXPECT_EQ(is.row.closeReason, CloseReason::WriteDeadline);
    EXPECT_EQ(is.row.connections, 1u);
    EXPECT_EQ(is.row.polls, was.row.polls);
    EXPECT_EQ(is.row.lastGoodPoll, At(3'000));
    EXPECT_EQ(is.row.consecutiveFailedPolls, 1u);
    EXPECT_EQ(is.row.lastError, "no answer within 5000 ms");
    EXPECT_EQ(is.row.lastErrorAt, At(4'000));
    EXPECT_EQ(is.row.statusCount, 3u);
    EXPECT_EQ(is.row.status, was.row.status);
    EXPECT_EQ(is.row.statusAt, At(3'000));
    // The loop indexes both lists, so unequal sizes must stop the test first.
    ASSERT_EQ(is.events.size(), was.events.size());
    for (size_t i = 0; i < is.events.size(); ++i) {
      EXPECT_EQ(is.events[i].atMs, was.events[i].atMs);
      EXPECT_EQ(is.events[i].kind, was.events[i].kind);
      EXPECT_EQ(is.events[i].code, was.events[i].code);
      EXPECT_EQ(is.events[i].count, was.events[i].count);
    }
    // Online at the save: gone then, for the gateway stopped.
    const TerminalDetail stopped = Find(after, "online");
    EXPECT_EQ(stopped.row.closedAt, At(9'000));
    EXPECT_EQ(stopped.row.closeReason, CloseReason::Shutdown);

    // The unit that went first is the first forgotten.
    TerminalHandle fresh = after.Open("p", At(10'000));
    fresh.Registered("fresh", At(10'000));
    TerminalDetail none;
    EXPECT_FALSE(after.Find("older", none));
    EXPECT_TRUE(after.Find(odd, none));
  }
}

TEST(KnownUnits, AMissingFileIsAnEmptyListAndDamagedLinesAreSkipped) {
  ahu::support::TempDir dir;
  const auto path = ahu::ops::KnownUnitsPath(dir.path().string());
  TerminalTable table;
  auto loaded = ahu::ops::LoadKnownUnits(table, path);
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.units, 0u);

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded. The first line announces 4 units though five lines follow, and the
  // load still goes through all five.
  std::ofstream(path) << "{\"saved_at\":1000,\"units\":4}\n"
                      << "{\"key\":\"good\",\"closed_at\":5}\n"
                      << "not json\n"
                      << "{\"key\":\"%zz\"}\n"                          // not a percent-encoding
                      << "{\"key\":\"typed\",\"connections\":\"x\"}\n"  // of the wrong kind
                      << "{\"key\":\"u\",\"events\":[[1,2]]}\n";
  loaded = ahu::ops::LoadKnownUnits(table, path);
  EXPECT_EQ(loaded.units, 1u);
  // Of the five unit lines one loads and four are skipped; the first line counts as neither.
  EXPECT_EQ(loaded.skipped, 4u);
  EXPECT_EQ(Find(table, "good").row.closedAt, At(5));
}

TEST(KnownUnits, TheSaverWritesWhenAsked) {
  ahu::support::TempDir dir;
  const auto path = ahu::ops::KnownUnitsPath(dir.path().string());
  TerminalTable table;
  TerminalHandle h = table.Open("p", At(0));
  h.Registered("U1", At(0));
  // With an interval of an hour no periodic save is due during the test, so the file checked below
  // comes from SaveNow.
  ahu::ops::KnownUnitsSaver saver(table, path, std::chrono::hours(1));
  EXPECT_FALSE(std::filesystem::exists(path));
  saver.SaveNow();
  TerminalTable back;
  EXPECT_EQ(ahu::ops::LoadKnownUnits(back, path).units, 1u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));
}

}  // namespace
