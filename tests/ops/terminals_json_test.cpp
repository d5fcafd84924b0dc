// The bodies of /terminals and /terminals/ID: one unit exactly, a large table in steps of
// bounded size, the query's filters, sorts and pages, a unit's status and events.
#include "ops/terminals_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "schema/status.h"

namespace {

using ahu::metrics::PollOutcome;
using ahu::metrics::TerminalHandle;
using ahu::metrics::TerminalTable;
using ahu::metrics::WallTime;

// Counts milliseconds from WallTime{}, which UtcText prints as 1970-01-01T00:00:00.000Z. The tests
// pass their times in by hand, so the expected texts stay fixed.
WallTime At(int64_t ms) { return WallTime{} + std::chrono::milliseconds(ms); }

// Compares the whole text, so the order of the fields, the nulls and the closing newline are held
// as well as the values. The id shows the byte ff as U+FFFD, which no longer tells which byte it
// was; the key percent-encodes the raw bytes and keeps them apart.
TEST(TerminalsJson, OneRowAsTheGatewayPublishesItsIdentifier) {
  TerminalTable table;
  TerminalHandle t = table.Open("[::1]:40312", At(1'714'979'289'123));
  // A raw registration packet: a control byte, a less-than sign and a byte that is not
  // UTF-8, escaped as the uplink escapes them.
  t.Registered(std::string("A\x01<\xff", 4), At(1'714'979'299'000));
  // One failed poll counts in polls and in consecutive_failed_polls but leaves failing false, and
  // last_seen stays at the registration's 07:08:19. The quotes in the text must come out escaped.
  t.Poll(PollOutcome::Timeout, At(1'714'979'309'000), "no answer \"within\" 5000 ms");
  std::string body;
  ahu::ops::TerminalsJson json(table);
  // Next appends to body and returns false once there is nothing left to write, so the loop needs
  // no body of its own.
  while (json.Next(body, 1 << 20)) {
  }
  EXPECT_EQ(body,
            "{\"terminals\":[{\"serial\":1,\"id\":\"A\\u0001\\u003c\\ufffd\","
            "\"key\":\"A%01%3C%FF\",\"state\":\"online\",\"failing\":false,\"sessions\":1,"
            "\"peer\":\"[::1]:40312\",\"first_seen\":\"2024-05-06T07:08:19.000Z\","
            "\"last_seen\":\"2024-05-06T07:08:19.000Z\","
            "\"connected_at\":\"2024-05-06T07:08:09.123Z\","
            "\"registered_at\":\"2024-05-06T07:08:19.000Z\",\"closed_at\":null,"
            "\"close_reason\":null,\"connections\":1,\"last_good_poll\":null,"
            "\"consecutive_failed_polls\":1,\"polls\":{\"ok\":0,\"timeout\":1,\"crc_error\":0,"
            "\"write_error\":0,\"other\":0},\"last_error\":\"no answer \\\"within\\\" 5000 ms\","
            "\"last_error_at\":\"2024-05-06T07:08:29.000Z\"}],"
            "\"count\":1,\"total\":1,\"known\":1,\"online\":1,\"offline\":0,\"failing\":0,"
            "\"next\":null}\n");
}

TEST(TerminalsJson, EmptyTable) {
  TerminalTable table;
  std::string body;
  ahu::ops::TerminalsJson json(table);
  // Even with no rows the first call has a document to write, and returns true; the second adds
  // nothing and returns false.
  EXPECT_TRUE(json.Next(body, 100));
  EXPECT_FALSE(json.Next(body, 100));
  EXPECT_EQ(body,
            "{\"terminals\":[],\"count\":0,\"total\":0,\"known\":0,\"online\":0,"
            "\"offline\":0,\"failing\":0,\"next\":null}\n");
}

TEST(TerminalsJson, ALargeTableComesInBoundedSteps) {
  TerminalTable table;
  constexpr int kRows = 20'000;
  std::vector<TerminalHandle> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(table.Open("10.0.0.1:1", At(i)));
    rows.back().Registered("unit-" + std::to_string(i), At(i));
  }
  constexpr size_t kStep = 16 * 1024;
  ahu::ops::TerminalsJson json(table);
  std::string body, part;
  size_t steps = 0, largest = 0;
  while (json.Next(part, kStep)) {
    ++steps;
    // The size is that of one step alone because part is cleared after it is added to body;
    // without the clear, Next would append and the sizes would add up.
    largest = std::max(largest, part.size());
    body += part;
    part.clear();
  }
  // A step ends after the shard that passes the bound: one shard's rows at most beyond it.
  const size_t rowBytes = body.size() / kRows + 1;
  // The average number of rows in a shard, with 8 more as room for shards that fill unevenly.
  const size_t perShard = kRows / TerminalTable::kShards + 8;
  EXPECT_LE(largest, kStep + perShard * rowBytes);
  // If no step is larger than M bytes, a body of B bytes needs at least B / M steps. A list
  // written in one go would fail here.
  EXPECT_GE(steps, body.size() / (kStep + perShard * rowBytes));

  // The parts must join into one valid document, with no comma lost or doubled where one step ends
  // and the next begins.
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["count"], kRows);
  std::set<std::string> ids;
  for (const auto& t : parsed["terminals"]) ids.insert(t["id"].get<std::string>());
  // The identifiers differ, so a unit left out or written twice between steps would make the set
  // smaller than count.
  EXPECT_EQ(ids.size(), size_t{kRows});
}

TEST(TerminalsJson, UtcText) {
  EXPECT_EQ(ahu::ops::UtcText(At(0)), "1970-01-01T00:00:00.000Z");
  // The leap day of a century year, and 999 ms, which must be kept and not rounded up into the
  // next second.
  EXPECT_EQ(ahu::ops::UtcText(At(951'782'400'999)), "2000-02-29T00:00:00.999Z");
}

}  // namespace

namespace {

using ahu::metrics::CloseReason;
using ahu::ops::ParseTerminalQuery;
using ahu::ops::TerminalQuery;
using Sort = TerminalQuery::Sort;
using State = TerminalQuery::State;

TEST(TerminalQuery, Parses) {
  struct Case {
    const char* query;
    std::optional<TerminalQuery> want;  // none: refused
  };
  // Builds the wanted query from the defaults, so a case names just the fields its text changes
  // and the comparison below also catches a field changed by mistake.
  auto q = [](auto&& set) {
    TerminalQuery t;
    set(t);
    return std::optional<TerminalQuery>(t);
  };
  // An empty state means no filter, but an empty offset is refused, as are a sign and an exponent
  // in a number. Unknown names and the empty piece between two ampersands are passed over. The
  // after cursor goes with the order by identifier, ascending, so it is refused together with
  // another sort or with dir=desc.
  const Case cases[] = {
      {"", TerminalQuery{}},
      {"state=offline", q([](auto& t) { t.state = State::offline; })},
      {"state=failing&id=ahu", q([](auto& t) {
         t.state = State::failing;
         t.id = "ahu";
       })},
      {"state=", TerminalQuery{}},
      {"state=gone", std::nullopt},
      {"id=a+b%2Fc", q([](auto& t) { t.id = "a b/c"; })},  // a form's encoding
      {"id=%zz", std::nullopt},
      {"sort=closed_at&dir=desc&limit=50&offset=100", q([](auto& t) {
         t.sort = Sort::closedAt;
         t.descending = true;
         t.limit = 50;
         t.offset = 100;
       })},
      {"sort=name", std::nullopt},
      {"dir=up", std::nullopt},
      {"limit=-1", std::nullopt},
      {"limit=1e3", std::nullopt},
      {"offset=", std::nullopt},
      {"after=A%01", q([](auto& t) { t.after = std::string("A\x01"); })},
      {"after=A&sort=failed", std::nullopt},
      {"after=A&dir=desc", std::nullopt},
      {"unknown=1&&limit=0", q([](auto& t) { t.limit = 0; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto parsed = ParseTerminalQuery(c.query);
    // A refusal comes back as the string alternative of the variant, so there is no query to
    // compare.
    if (!c.want) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
      continue;
    }
    // The text after << is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw on a parsed query.
    ASSERT_TRUE(std::holds_alternative<TerminalQuery>(parsed)) << std::get<std::string>(parsed);
    const TerminalQuery& got = std::get<TerminalQuery>(parsed);
    EXPECT_EQ(got.state, c.want->state);
    EXPECT_EQ(got.id, c.want->id);
    EXPECT_EQ(got.sort, c.want->sort);
    EXPECT_EQ(got.descending, c.want->descending);
    EXPECT_EQ(got.limit, c.want->limit);
    EXPECT_EQ(got.offset, c.want->offset);
    EXPECT_EQ(got.after, c.want->after);
  }
}

// A table of units in every state: online and good, online and failing, offline gone at
// different times.
class UnitList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens conns connections in turn under one identifier, each with its own run of failed
    // timeouts. All but the last are closed; the last is closed too if goneAt is given, and
    // otherwise kept open in live_. So ahu-0002 ends with 2 connections, 6 failures in a row and
    // one live session.
    auto add = [&](const std::string& id, int failed, std::optional<int> goneAt, int conns) {
      for (int c = 0; c < conns; ++c) {
        auto h = std::make_unique<TerminalHandle>(table_.Open("10.0.0.1:1", At(0)));
        h->Registered(id, At(1'000 * c));
        for (int f = 0; f < failed; ++f) h->Poll(PollOutcome::Timeout, At(2'000), "t");
        if (c + 1 < conns || goneAt) {
          h->SetCloseReason(CloseReason::EndOfStream);
          // Without goneAt an earlier connection closes at 500 s. For ahu-0002 the next one
          // registers after this call with a time of 1 s, and the unit still counts as online: the
          // order of the calls decides, not the times given.
          h->Close(At(goneAt.value_or(500) * 1'000));
        } else {
          live_.push_back(std::move(h));
        }
      }
    };
    add("AHU-0001", 0, std::nullopt, 1);
    add("ahu-0002", 3, std::nullopt, 2);  // failing, flapped once
    add("AHU-0003", 0, 30, 1);            // gone at 30 s
    add("AHU-0004", 0, 10, 3);            // gone first
    add("BOX-0005", 5, 20, 1);            // failures, but offline: not failing
    add("BOX-0006", 4, std::nullopt, 1);  // failing
  }

  // The identifiers of a page, and the page itself.
  std::vector<std::string> Page(const std::string& query, nlohmann::json* page = nullptr) {
    const auto parsed = ParseTerminalQuery(query);
    // An ASSERT would not compile in a function that returns a value. After a refused query
    // std::get throws, which fails the test as well.
    EXPECT_TRUE(std::holds_alternative<TerminalQuery>(parsed)) << query;
    const nlohmann::json j =
        nlohmann::json::parse(ahu::ops::TerminalsPage(table_, std::get<TerminalQuery>(parsed)));
    std::vector<std::string> ids;
    for (const auto& t : j["terminals"]) ids.push_back(t["id"]);
    if (page) *page = j;
    return ids;
  }

  TerminalTable table_;
  // The handles of the units that stay online. Declared after table_, so they are destroyed before
  // the table they came from.
  std::vector<std::unique_ptr<TerminalHandle>> live_;
};

TEST_F(UnitList, FiltersSortsAndPages) {
  using Ids = std::vector<std::string>;
  // Each query runs against the six units of SetUp. Since ids is a list in order, a case checks
  // the filter, the sort and the page together.
  struct Case {
    const char* query;
    Ids ids;
  };
  // Identifiers sort by their bytes, capitals before small letters, so ahu-0002 comes last
  // although the id filter ignores case. With sort=failed the runs are 6, 5 and 4, then three
  // zeros, which stay in ascending order of identifier even under dir=desc. The after cursor
  // starts behind the unit it names, so AHU-0004 is not in its own page.
  const Case cases[] = {
      {"sort=id", {"AHU-0001", "AHU-0003", "AHU-0004", "BOX-0005", "BOX-0006", "ahu-0002"}},
      {"state=online&sort=id", {"AHU-0001", "BOX-0006", "ahu-0002"}},
      {"state=failing&sort=id", {"BOX-0006", "ahu-0002"}},
      // Gone longest first: the offline tab's order.
      {"state=offline&sort=closed_at", {"AHU-0004", "BOX-0005", "AHU-0003"}},
      {"state=offline&sort=closed_at&dir=desc", {"AHU-0003", "BOX-0005", "AHU-0004"}},
      {"id=ahu&sort=id", {"AHU-0001", "AHU-0003", "AHU-0004", "ahu-0002"}},  // case ignored
      {"id=-000&state=offline&sort=id", {"AHU-0003", "AHU-0004", "BOX-0005"}},
      {"id=nothing&sort=id", {}},
      // The run of failures goes on across a reconnect: 3 and 3. Ties by identifier.
      {"sort=failed&dir=desc",
       {"ahu-0002", "BOX-0005", "BOX-0006", "AHU-0001", "AHU-0003", "AHU-0004"}},
      {"sort=connections&dir=desc&limit=2", {"AHU-0004", "ahu-0002"}},
      {"sort=id&limit=2&offset=2", {"AHU-0004", "BOX-0005"}},
      {"sort=id&offset=10", {}},
      {"limit=1", {"AHU-0001"}},  // a limit alone sorts by identifier
      {"after=AHU-0004&limit=2", {"BOX-0005", "BOX-0006"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Page(c.query), c.ids) << c.query;

  nlohmann::json page;
  Page("state=offline&limit=1", &page);
  // The limit cuts count to 1 row; total is the 3 units that pass the filter; known, online,
  // offline and failing describe the whole table, whatever the query.
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["known"], 6);
  EXPECT_EQ(page["online"], 3);
  EXPECT_EQ(page["offline"], 3);
  EXPECT_EQ(page["failing"], 2);
  // The cursor is the identifier of the last row on this page, to be sent back as after.
  EXPECT_EQ(page["next"], "AHU-0003");
  const auto& unit = page["terminals"][0];
  EXPECT_EQ(unit["state"], "offline");
  EXPECT_EQ(unit["close_reason"], "end_of_stream");
  EXPECT_EQ(unit["failing"], false);
  EXPECT_EQ(Page("state=failing&sort=id", &page).size(), 2u);
  // The second row by identifier is ahu-0002, after BOX-0006. Both failing units fit on the page,
  // so next is null.
  EXPECT_EQ(page["terminals"][1]["failing"], true);
  EXPECT_EQ(page["terminals"][1]["connections"], 2);
  EXPECT_TRUE(page["next"].is_null());
}

// Walking the list page by page with the cursor visits every unit once, in order, while
// units come and go between the pages.
TEST_F(UnitList, TheCursorWalksEveryUnitOnce) {
  // Adds W1000 to W1249; the equal width makes the order of the bytes that of the numbers. The
  // handles go out of scope at once, yet the units stay in the table and are listed.
  for (int i = 0; i < 250; ++i) {
    TerminalHandle h = table_.Open("p", At(0));
    h.Registered("W" + std::to_string(1000 + i), At(0));
  }
  std::vector<std::string> walked;
  std::string cursor;
  // The 100 only stops a cursor that never ends. The walk takes 7 pages: six of 40 and one of 17.
  for (int pages = 0; pages < 100; ++pages) {
    nlohmann::json page;
    // The cursor goes into the query without percent-encoding, which works because these
    // identifiers hold just letters, digits and hyphens.
    const auto ids = Page("limit=40" + (cursor.empty() ? "" : "&after=" + cursor), &page);
    walked.insert(walked.end(), ids.begin(), ids.end());
    // The third page has already been read and ends at W1114, the 120th unit. A-late sorts before
    // AHU-0001 and is missed; Z-late sorts after the W units and is still to come.
    if (pages == 2) {  // units that come meanwhile, behind the cursor and ahead of it
      for (const char* id : {"A-late", "Z-late"}) {
        TerminalHandle h = table_.Open("p", At(0));
        h.Registered(id, At(0));
      }
    }
    if (page["next"].is_null()) break;
    cursor = page["next"];
  }
  // The 6 units of SetUp, the 250 added above and Z-late.
  EXPECT_EQ(walked.size(), 257u);  // Z-late, not A-late
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "Z-late"), 1);
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  // Sorted order alone would let a repeated unit through, so the set checks that none came twice.
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), walked.size());
}

TEST_F(UnitList, TheStreamedListFiltersToo) {
  for (const auto& [query, count] : std::vector<std::pair<std::string, size_t>>{
           {"state=offline", 3}, {"state=failing", 2}, {"id=box", 2}, {"", 6}}) {
    const auto parsed = ParseTerminalQuery(query);
    ahu::ops::TerminalsJson json(table_, std::get<TerminalQuery>(parsed));
    std::string body;
    // The bound of 100 bytes is smaller than one row; body gathers whatever number of steps that
    // takes.
    while (json.Next(body, 100)) {
    }
    const auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["terminals"].size(), count) << query;
    // The filter narrows total but not known, which stays at the 6 units of the table.
    EXPECT_EQ(j["total"], count) << query;
    EXPECT_EQ(j["known"], 6) << query;
  }
}

TEST(TerminalDetail, TheLastStatusAndTheEvents) {
  TerminalTable table;
  TerminalHandle h = table.Open("10.0.0.9:4000", At(1'000));
  h.Registered(std::string("U\xff", 2), At(2'000));
  std::array<uint16_t, ahu::schema::kStatusFields> values{};
  // Gives each field its position counted from 1, so a value under the wrong name would show:
  // power is the first field and fan_gate_five_level the last.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i + 1);
  h.Poll(PollOutcome::Ok, At(3'000));
  h.Status(values, At(3'000));
  // Two equal failures in a row become one event with count 2 and the time of the later one, 5 s.
  // The good poll and the status before them leave no event.
  h.Poll(PollOutcome::Timeout, At(4'000), "no answer within 5000 ms");
  h.Poll(PollOutcome::Timeout, At(5'000), "no answer within 5000 ms");
  // A command is recorded on the table by identifier, not through the connection's handle, and
  // still appears among the unit's events.
  table.Command(std::string("U\xff", 2), ahu::metrics::Command::SetTemp,
                ahu::metrics::CommandOutcome::Failed, At(6'000));
  h.SetCloseReason(CloseReason::WriteDeadline);
  h.Close(At(7'000));

  // The lookup takes the raw bytes and wants an exact match, so the first byte alone finds no
  // unit.
  EXPECT_FALSE(ahu::ops::TerminalDetailJson(table, "U"));
  const auto body = ahu::ops::TerminalDetailJson(table, std::string("U\xff", 2));
  ASSERT_TRUE(body);
  const auto j = nlohmann::json::parse(*body);
  EXPECT_EQ(j["terminal"]["key"], "U%FF");
  EXPECT_EQ(j["terminal"]["id"], "U\xef\xbf\xbd");  // as published: U+FFFD
  EXPECT_EQ(j["status"]["power"], 1);
  EXPECT_EQ(j["status"]["fan_gate_five_level"], ahu::schema::kStatusFields);
  EXPECT_EQ(j["status"].size(), ahu::schema::kStatusFields);
  EXPECT_EQ(j["status_at"], "1970-01-01T00:00:03.000Z");
  // Oldest first. The connected event carries the time of registration, 2 s, not that of Open, 1
  // s.
  const nlohmann::json events = nlohmann::json::parse(R"([
    {"at":"1970-01-01T00:00:02.000Z","event":"connected","count":1},
    {"at":"1970-01-01T00:00:05.000Z","event":"poll_failed","outcome":"timeout","count":2},
    {"at":"1970-01-01T00:00:06.000Z","event":"command","command":"setTemp","outcome":"failed",
     "count":1},
    {"at":"1970-01-01T00:00:07.000Z","event":"closed","reason":"write_deadline","count":1}])");
  EXPECT_EQ(j["events"], events);
}

TEST(TerminalDetail, AUnitWithoutAStatusYet) {
  TerminalTable table;
  TerminalHandle h = table.Open("p", At(0));
  h.Registered("U", At(0));
  const auto j = nlohmann::json::parse(*ahu::ops::TerminalDetailJson(table, "U"));
  // The fields must be present and null: j is const, and looking up an absent key in a const json
  // is not allowed.
  EXPECT_TRUE(j["status"].is_null());
  EXPECT_TRUE(j["status_at"].is_null());
  EXPECT_TRUE(j["terminal"]["closed_at"].is_null());
  EXPECT_TRUE(j["terminal"]["close_reason"].is_null());
}

}  // namespace
