// The terminal table: units keyed by identifier that outlive their sessions (offline, with
// their counts, close reason, status and events), bounded by forgetting the oldest offline
// unit, counting the failing ones; and a reader copying shard by shard while sessions come
// and go sees every unit that stayed known exactly once.
#include "metrics/terminals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace {

using ahu::metrics::CloseReason;
using ahu::metrics::CommandOutcome;
using ahu::metrics::PollOutcome;
using ahu::metrics::TerminalDetail;
using ahu::metrics::TerminalHandle;
using ahu::metrics::TerminalRow;
using ahu::metrics::TerminalTable;
using ahu::metrics::UnitEvent;
using ahu::metrics::WallTime;
using Kind = UnitEvent::Kind;

std::vector<TerminalRow> AllRows(const TerminalTable& table) {
  std::vector<TerminalRow> rows;
  for (size_t s = 0; s < TerminalTable::kShards; ++s) table.CopyShard(s, rows);
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.serial < y.serial; });
  return rows;
}

std::vector<std::string> Ids(const TerminalTable& table) {
  std::vector<std::string> ids;
  for (const auto& r : AllRows(table)) ids.push_back(r.id);
  return ids;
}

WallTime At(int seconds) { return WallTime{} + std::chrono::seconds(seconds); }

TerminalDetail Detail(const TerminalTable& table, std::string_view id) {
  TerminalDetail d;
  EXPECT_TRUE(table.Find(id, d)) << id;
  return d;
}

// An event as the test writes it: kind, code, count.
struct E {
  Kind kind;
  uint8_t code;
  uint32_t count = 1;
  bool operator==(const E&) const = default;
};
std::vector<E> Events(const TerminalDetail& d) {
  std::vector<E> out;
  for (const UnitEvent& e : d.events) out.push_back({e.kind, e.code, e.count});
  return out;
}
void PrintTo(const E& e, std::ostream* os) {
  *os << "{" << static_cast<int>(e.kind) << "," << static_cast<int>(e.code) << "," << e.count
      << "}";
}
uint8_t Code(auto v) { return static_cast<uint8_t>(v); }

TEST(TerminalTable, AUnitOutlivesItsSessionAndTakesUpWhereItWas) {
  TerminalTable table;
  TerminalHandle a = table.Open("10.0.0.1:5000", At(100));
  TerminalHandle pending = table.Open("10.0.0.2:5000", At(101));
  EXPECT_EQ(table.Open(), 2u);
  EXPECT_EQ(table.Known(), 0u);  // no identity yet: no unit
  EXPECT_TRUE(AllRows(table).empty());

  a.Registered("AHU-1", At(110));
  a.Registered("AHU-1", At(111));  // the same session again: counted once
  EXPECT_EQ(table.Registered(), 1u);
  EXPECT_EQ(table.Known(), 1u);
  const auto okBefore = ahu::metrics::Gateway().polls[0]->Value();
  a.Poll(PollOutcome::Ok, At(120));
  const uint16_t values[] = {1, 2, 3};
  a.Status(values, At(120));
  a.Poll(PollOutcome::Timeout, At(130), "no answer within 5000 ms");
  a.Poll(PollOutcome::CrcError, At(140), "modbus: bad crc");
  EXPECT_EQ(ahu::metrics::Gateway().polls[0]->Value(), okBefore + 1);

  auto rows = AllRows(table);
  ASSERT_EQ(rows.size(), 1u);
  TerminalRow r = rows[0];
  EXPECT_EQ(r.id, "AHU-1");
  EXPECT_EQ(r.peer, "10.0.0.1:5000");
  EXPECT_EQ(r.sessions, 1u);
  EXPECT_EQ(r.connectedAt, At(100));
  EXPECT_EQ(r.registeredAt, At(111));
  EXPECT_EQ(r.firstSeen, At(110));
  EXPECT_EQ(r.lastSeen, At(140));  // the bad answer came all the same
  EXPECT_EQ(r.lastGoodPoll, At(120));
  EXPECT_EQ(r.consecutiveFailedPolls, 2u);
  EXPECT_EQ(r.lastError, "modbus: bad crc");
  EXPECT_EQ(r.lastErrorAt, At(140));
  EXPECT_EQ(r.polls, (std::array<uint64_t, 5>{1, 1, 1, 0, 0}));
  EXPECT_EQ(r.statusCount, 3u);
  EXPECT_EQ(r.status[2], 3u);
  EXPECT_EQ(r.statusAt, At(120));
  EXPECT_EQ(r.connections, 1u);

  // The connection ends: the unit stays, offline, with why and when.
  a.SetCloseReason(CloseReason::EndOfStream);
  a.Close(At(150));
  EXPECT_FALSE(a);
  a.Poll(PollOutcome::Ok, At(151));  // an empty handle changes nothing
  EXPECT_EQ(table.Open(), 1u);
  EXPECT_EQ(table.Registered(), 0u);
  EXPECT_EQ(table.Known(), 1u);
  EXPECT_EQ(table.Offline(), 1u);
  r = Detail(table, "AHU-1").row;
  EXPECT_FALSE(r.Online());
  EXPECT_EQ(r.closedAt, At(150));
  EXPECT_EQ(r.closeReason, CloseReason::EndOfStream);
  EXPECT_EQ(r.polls, (std::array<uint64_t, 5>{1, 1, 1, 0, 0}));

  // It comes back on another connection: the same unit, its counts go on.
  TerminalHandle again = table.Open("10.0.0.3:6000", At(200));
  again.Registered("AHU-1", At(210));
  again.Poll(PollOutcome::Ok, At(220));
  r = Detail(table, "AHU-1").row;
  EXPECT_TRUE(r.Online());
  EXPECT_EQ(r.peer, "10.0.0.3:6000");
  EXPECT_EQ(r.connectedAt, At(200));
  EXPECT_EQ(r.firstSeen, At(110));
  EXPECT_EQ(r.connections, 2u);
  EXPECT_EQ(r.polls, (std::array<uint64_t, 5>{2, 1, 1, 0, 0}));
  EXPECT_EQ(r.consecutiveFailedPolls, 0u);
  EXPECT_EQ(r.closeReason, CloseReason::EndOfStream);  // the last close's, still
  EXPECT_EQ(r.serial, rows[0].serial);
  EXPECT_EQ(table.Offline(), 0u);
  EXPECT_EQ(Events(Detail(table, "AHU-1")),
            (std::vector<E>{{Kind::Connected, 0},
                            {Kind::PollFailed, Code(PollOutcome::Timeout)},
                            {Kind::PollFailed, Code(PollOutcome::CrcError)},
                            {Kind::Closed, Code(CloseReason::EndOfStream)},
                            {Kind::Connected, 0}}));
}

TEST(TerminalTable, TwoSessionsOfOneIdentifierAreOneUnitOnlineUntilBothClose) {
  TerminalTable table;
  TerminalHandle first = table.Open("a:1", At(1));
  TerminalHandle second = table.Open("b:2", At(2));
  first.Registered("X", At(3));
  second.Registered("X", At(4));
  EXPECT_EQ(table.Known(), 1u);
  EXPECT_EQ(table.Registered(), 2u);
  EXPECT_EQ(Detail(table, "X").row.sessions, 2u);
  EXPECT_EQ(Detail(table, "X").row.peer, "b:2");  // the latest session's
  first.SetCloseReason(CloseReason::EndOfStream);
  first.Close(At(5));
  EXPECT_TRUE(Detail(table, "X").row.Online());
  EXPECT_EQ(table.Offline(), 0u);
  second.SetCloseReason(CloseReason::Reset);
  second.Close(At(6));
  const TerminalRow r = Detail(table, "X").row;
  EXPECT_FALSE(r.Online());
  EXPECT_EQ(r.closeReason, CloseReason::Reset);
  EXPECT_EQ(r.connections, 2u);
  EXPECT_EQ(table.Offline(), 1u);
}

TEST(TerminalTable, ClosesAreCountedByReasonRegisteredOrNot) {
  TerminalTable table;
  const struct {
    CloseReason reason;
    bool registered;
  } closes[] = {{CloseReason::EndOfStream, false},
                {CloseReason::EndOfStream, true},
                {CloseReason::WriteDeadline, true},
                {CloseReason::Other, false}};
  for (const auto& c : closes) {
    TerminalHandle h = table.Open("p", At(0));
    if (c.registered) h.Registered("U" + std::to_string(table.Known()), At(0));
    if (c.reason != CloseReason::Other) h.SetCloseReason(c.reason);
  }  // each handle closes as it goes
  EXPECT_EQ(table.Closes(CloseReason::EndOfStream), 2u);
  EXPECT_EQ(table.Closes(CloseReason::WriteDeadline), 1u);
  EXPECT_EQ(table.Closes(CloseReason::Other), 1u);
  EXPECT_EQ(table.Closes(CloseReason::Reset), 0u);
  EXPECT_EQ(ahu::metrics::CloseReasonName(CloseReason::WriteDeadline), "write_deadline");
  EXPECT_EQ(table.Known(), 2u);
  EXPECT_EQ(table.Offline(), 2u);
}

// At its most the table forgets the unit that went offline first; online units are never
// forgotten, so the table may hold more than its most while they are.
TEST(TerminalTable, TheOldestOfflineUnitIsForgottenFirst) {
  TerminalTable table({.maxUnits = 3});
  std::map<std::string, TerminalHandle> live;
  auto connect = [&](const std::string& id, int t) {
    live[id] = table.Open("p", At(t));
    live[id].Registered(id, At(t));
  };
  auto leave = [&](const std::string& id, int t) {
    live[id].Close(At(t));
    live.erase(id);
  };
  connect("A", 1);
  connect("B", 2);
  connect("C", 3);
  leave("B", 4);  // offline first
  leave("A", 5);
  connect("D", 6);  // B goes
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"A", "C", "D"}));
  connect("A", 7);  // back online: no longer the next to go
  leave("D", 8);
  connect("E", 9);  // D goes, the only one offline
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"A", "C", "E"}));
  connect("F", 10);  // nothing offline to forget: the table grows
  EXPECT_EQ(table.Known(), 4u);
  leave("C", 11);
  leave("E", 12);
  connect("G", 13);  // C goes; E stays, newer
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"A", "E", "F", "G"}));
  EXPECT_EQ(table.Offline(), 1u);
}

// The bytes bound forgets as the count does: the unit that went offline first, whenever
// the table grew past it (a new unit, or a longer error text of one it has); online units
// are never forgotten, so the table may hold more than its bytes while they are.
TEST(TerminalTable, TheBytesBoundForgetsTheOldestOfflineUnitFirst) {
  const std::string tail(200, 'x');  // every identifier takes the same room
  size_t one = 0;
  {
    TerminalTable probe;
    TerminalHandle h = probe.Open("p", At(0));
    h.Registered("A" + tail, At(0));
    one = probe.Bytes();
  }
  ASSERT_GT(one, tail.size());
  TerminalTable table({.maxBytes = 3 * one + one / 2});  // three units fit, not four
  std::map<std::string, TerminalHandle> live;
  auto connect = [&](const std::string& name, int t) {
    live[name] = table.Open("p", At(t));
    live[name].Registered(name + tail, At(t));
  };
  auto leave = [&](const std::string& name, int t) {
    live[name].Close(At(t));
    live.erase(name);
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const std::string& id : Ids(table)) out.push_back(id.substr(0, id.size() - tail.size()));
    return out;
  };
  connect("A", 1);
  connect("B", 2);
  connect("C", 3);
  EXPECT_EQ(table.Bytes(), 3 * one);
  leave("B", 4);  // offline first
  leave("A", 5);
  connect("D", 6);  // B goes
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(table.Bytes(), 3 * one);
  // An online unit's error text grows past the bound: A, the only one offline, goes.
  live["C"].Poll(PollOutcome::Other, At(7), std::string(one, 'e'));
  EXPECT_EQ(names(), (std::vector<std::string>{"C", "D"}));
  EXPECT_LE(table.Bytes(), 3 * one + one / 2);
  connect("E", 8);  // nothing offline to forget: the table grows past its bytes
  EXPECT_EQ(table.Known(), 3u);
  EXPECT_GT(table.Bytes(), 3 * one + one / 2);
  leave("D", 9);
  connect("F", 10);  // D goes at once
  EXPECT_EQ(names(), (std::vector<std::string>{"C", "E", "F"}));
  live.clear();
  EXPECT_EQ(table.Offline(), 3u);
  EXPECT_EQ(table.Known(), 3u);  // going offline forgets nothing by itself

  // Read back from a saved list: a unit that would take the table past its bytes is left
  // out, as one beyond its count is.
  TerminalTable restored({.maxBytes = 2 * one + one / 2});
  for (const char* name : {"old", "new", "beyond"}) {
    TerminalDetail d;
    d.row.id = name + tail;
    restored.Restore(d);
  }
  EXPECT_EQ(restored.Known(), 2u);
  EXPECT_LE(restored.Bytes(), 2 * one + one / 2);
}

// Strangers on the open port registering identifiers of a whole receive (4,096 random
// bytes), each polled once and gone: the table keeps to its bytes, as counted and as the
// heap holds them, forgetting the oldest of them, and the real unit online stays.
TEST(TerminalTable, AFloodOfLongIdentifiersKeepsTheTableWithinItsBytes) {
  constexpr size_t kMost = size_t{2} << 20;
  constexpr int kStrangers = 3000;  // about 15 MB without the bound
  TerminalTable table({.maxBytes = kMost});
  const size_t heapBefore = mallinfo2().uordblks;
  TerminalHandle real = table.Open("10.0.0.7:51234", At(0));
  real.Registered("AHU-0001", At(0));
  std::mt19937 random(23);
  std::string first, last;
  size_t most = 0;
  for (int i = 0; i < kStrangers; ++i) {
    std::string id(4096, '\0');
    for (char& c : id) c = static_cast<char>(random());
    TerminalHandle h = table.Open("192.0.2.1:" + std::to_string(10000 + i), At(i));
    h.Registered(id, At(i));
    h.Poll(PollOutcome::Timeout, At(i), "no answer within 5000 ms");
    h.SetCloseReason(CloseReason::EndOfStream);
    h.Close(At(i));
    most = std::max(most, table.Bytes());
    (i == 0 ? first : last) = std::move(id);
  }
  EXPECT_LE(most, kMost);
  EXPECT_GT(table.Bytes(), kMost - 2 * (kMost / table.Known()));  // the room is used
  EXPECT_LT(table.Known(), size_t{kStrangers} / 4);
  TerminalDetail d;
  EXPECT_FALSE(table.Find(first, d));  // the oldest went
  EXPECT_TRUE(table.Find(last, d));
  EXPECT_TRUE(Detail(table, "AHU-0001").row.Online());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their own allocators
  // What the heap holds is what the table counts, give or take a few per cent.
  const double held = static_cast<double>(mallinfo2().uordblks - heapBefore);
  EXPECT_LE(held, 1.05 * static_cast<double>(kMost));
  EXPECT_GT(held, 0.9 * static_cast<double>(table.Bytes()));
#else
  (void)heapBefore;
#endif
}

// Failing: online, with failingAfter or more failed polls in a row. The run goes on across
// a reconnect; a good poll ends it; an offline unit is offline, not failing.
TEST(TerminalTable, FailingUnitsAreCountedAsTheyCrossTheThreshold) {
  TerminalTable table({.failingAfter = 2});
  struct Step {
    const char* what;
    std::function<void(std::optional<TerminalHandle>&)> act;
    size_t failing;
  };
  std::optional<TerminalHandle> h;
  auto open = [&table](std::optional<TerminalHandle>& x) {
    x.emplace(table.Open("p", At(0)));
    x->Registered("U", At(0));
  };
  auto fail = [](std::optional<TerminalHandle>& x) { x->Poll(PollOutcome::Timeout, At(1), "t"); };
  const Step steps[] = {
      {"registered", open, 0},
      {"one failure", fail, 0},
      {"two failures", fail, 1},
      {"three failures", fail, 1},
      {"closed", [](auto& x) { x.reset(); }, 0},
      {"back, the run goes on", open, 1},
      {"a good poll", [](auto& x) { x->Poll(PollOutcome::Ok, At(2)); }, 0},
      {"fails again", fail, 0},
      {"and again", fail, 1},
  };
  for (const Step& s : steps) {
    s.act(h);
    EXPECT_EQ(table.Failing(), s.failing) << s.what;
  }
}

TEST(TerminalTable, EventsKeepTheNewestAndCountRepeatedFailures) {
  TerminalTable table;
  {
    TerminalHandle h = table.Open("p", At(0));
    h.Registered("U", At(0));
    for (int i = 0; i < 40; ++i) h.Poll(PollOutcome::Timeout, At(1 + i), "silent");
    h.Poll(PollOutcome::CrcError, At(50), "crc");
    h.Poll(PollOutcome::Timeout, At(60), "silent");
    table.Command("U", ahu::metrics::Command::SetTemp, CommandOutcome::Ok, At(70));
    table.Command("nobody", ahu::metrics::Command::SetTemp, CommandOutcome::NoTerminal, At(70));
    h.SetCloseReason(CloseReason::WriteFailure);
  }
  EXPECT_EQ(table.Known(), 1u);  // a command for an unknown identifier makes no unit
  const TerminalDetail d = Detail(table, "U");
  EXPECT_EQ(Events(d), (std::vector<E>{{Kind::Connected, 0},
                                       {Kind::PollFailed, Code(PollOutcome::Timeout), 40},
                                       {Kind::PollFailed, Code(PollOutcome::CrcError)},
                                       {Kind::PollFailed, Code(PollOutcome::Timeout)},
                                       {Kind::Command, Code(ahu::metrics::Command::SetTemp)},
                                       {Kind::Closed, Code(CloseReason::WriteFailure)}}));
  EXPECT_EQ(d.events[1].atMs, 40'000);  // the time of the last repeat
  EXPECT_EQ(d.events[4].outcome, Code(CommandOutcome::Ok));

  // A ring: past its size the oldest go.
  for (int i = 0; i < 20; ++i) {
    TerminalHandle h = table.Open("p", At(100 + i));
    h.Registered("U", At(100 + i));
  }
  const TerminalDetail after = Detail(table, "U");
  ASSERT_EQ(after.events.size(), ahu::metrics::kUnitEvents);
  EXPECT_EQ(after.events.back().kind, Kind::Closed);
  EXPECT_EQ(after.events.front().kind, Kind::Connected);
  EXPECT_EQ(after.events.front().atMs, 112'000);
}

TEST(TerminalTable, RestoredUnitsAreOfflineAndForgottenInTheOrderGiven) {
  TerminalTable table({.maxUnits = 2});
  for (const char* id : {"old", "new", "beyond"}) {
    TerminalDetail d;
    d.row.id = id;
    d.row.sessions = 1;  // saved online: restored offline all the same
    d.row.polls[0] = 7;
    d.events = {UnitEvent{.atMs = 5, .kind = Kind::Connected}};
    table.Restore(d);
  }
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"old", "new"}));  // the table was full
  EXPECT_EQ(table.Offline(), 2u);
  EXPECT_EQ(Detail(table, "old").row.polls[0], 7u);
  EXPECT_EQ(Detail(table, "old").events.size(), 1u);
  TerminalHandle h = table.Open("p", At(0));
  h.Registered("third", At(0));
  EXPECT_EQ(Ids(table), (std::vector<std::string>{"new", "third"}));
}

TEST(TerminalTable, ReadersSeeStableUnitsExactlyOnceWhileOthersComeAndGo) {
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
        mine.back().Registered("churn-" + std::to_string(t) + "-" + std::to_string(i % 100), At(i));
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
  EXPECT_EQ(table.Known(), size_t{kStable + 300});
  EXPECT_EQ(table.Offline(), 300u);
}

}  // namespace
