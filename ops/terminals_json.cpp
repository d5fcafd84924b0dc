/*
 * Writes the terminal table as JSON, either as a stream, as a sorted page or as one unit in
 * detail. ParseTerminalQuery turns the query string into a TerminalQuery or an error text.
 * TerminalsJson then walks the table shard by shard, while TerminalsPage first collects and orders
 * small sort keys and only then looks up the units of the page. Both use the same Match filter and
 * AppendTerminal, so a unit looks the same in either. The table may change between shards and
 * lookups, so rows and counts of one answer can come from slightly different moments.
 */
#include "ops/terminals_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>

#include "base/json/json.h"
#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "schema/status.h"

namespace ahu::ops {
namespace {

using metrics::TerminalRow;
using Sort = TerminalQuery::Sort;
using State = TerminalQuery::State;

// The zero time stands for "unknown" and becomes null.
void AppendTime(std::string& out, metrics::WallTime t) {
  if (t == metrics::WallTime{}) {
    out += "null";
    return;
  }
  out += '"';
  out += UtcText(t);
  out += '"';
}

// The whole text must be one number that fits: "12" gives 12, while "", "-1", "12x" and a value
// too large for size_t give none.
std::optional<size_t> Number(std::string_view text) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Whether `haystack` holds `needle`, ASCII letter case ignored.
bool HoldsIgnoringCase(std::string_view haystack, std::string_view needle) {
  // Needed for an empty haystack too, where the search below would return its end and so report no
  // match.
  if (needle.empty()) return true;
  // Only the haystack is folded here, so the needle must already be in lower case, as Match makes
  // it.
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](char a, char b) { return text::ToLowerAscii(a) == b; });
  return it != haystack.end();
}

// The query's row filter, with its needle folded once.
struct Match {
  explicit Match(const TerminalQuery& q, uint32_t failingAfter)
      : state(q.state), needle(text::LowerAscii(q.id)), failingAfter(failingAfter) {}

  bool operator()(const TerminalRow& r) const {
    switch (state) {
      case State::online:
        if (!r.Online()) return false;
        break;
      case State::offline:
        if (r.Online()) return false;
        break;
      case State::failing:
        // Failed polls count only while the unit is online; one that has closed since is offline,
        // not failing.
        if (!r.Online() || r.consecutiveFailedPolls < failingAfter) return false;
        break;
      case State::any:
        break;
    }
    return HoldsIgnoringCase(r.id, needle);
  }

  State state;
  std::string needle;
  uint32_t failingAfter;
};

// What a sort needs of one unit.
struct SortKey {
  int64_t value = 0;  // of the sort's key; unused when sorting by identifier
  std::string id;
};

int64_t Millis(metrics::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reduces each sort to one integer, so that a single comparison serves them all. Times compare by
// the millisecond, and an unknown time is 0, which comes first in ascending order. Sorting by
// identifier compares the strings instead and ignores this value.
int64_t KeyValue(Sort sort, const TerminalRow& r) {
  switch (sort) {
    case Sort::firstSeen:
      return Millis(r.firstSeen);
    case Sort::lastSeen:
      return Millis(r.lastSeen);
    case Sort::closedAt:
      return Millis(r.closedAt);
    case Sort::failed:
      return r.consecutiveFailedPolls;
    case Sort::connections:
      return static_cast<int64_t>(r.connections);
    case Sort::none:
    case Sort::id:
      return 0;
  }
  return 0;
}

// `count` is the rows written and `total` the rows that matched; the other figures cover the whole
// table, whatever the filter. The text ends in a comma because the callers go on with "next".
void AppendCounts(std::string& out, const metrics::TerminalTable& table, size_t count,
                  size_t total) {
  const size_t known = table.Known(), offline = table.Offline();
  // The two figures are read one after the other, so offline may exceed known for a moment. The
  // min keeps the unsigned subtraction from wrapping: known 3 and offline 4 give 0 online.
  fmt::format_to(std::back_inserter(out),
                 "\"count\":{},\"total\":{},\"known\":{},\"online\":{},\"offline\":{},"
                 "\"failing\":{},",
                 count, total, known, known - std::min(known, offline), offline, table.Failing());
}

std::string_view EventName(metrics::UnitEvent::Kind kind) {
  switch (kind) {
    case metrics::UnitEvent::Kind::Connected:
      return "connected";
    case metrics::UnitEvent::Kind::Closed:
      return "closed";
    case metrics::UnitEvent::Kind::PollFailed:
      return "poll_failed";
    case metrics::UnitEvent::Kind::Command:
      return "command";
  }
  return "other";
}

// The meaning of `code` depends on the kind of event. It is checked against that kind's number of
// names before the cast, and a code out of range just leaves the field out.
void AppendEvent(std::string& out, const metrics::UnitEvent& e) {
  auto to = std::back_inserter(out);
  out += "{\"at\":";
  AppendTime(out, metrics::WallTime{} + std::chrono::milliseconds(e.atMs));
  fmt::format_to(to, ",\"event\":\"{}\"", EventName(e.kind));
  using Kind = metrics::UnitEvent::Kind;
  switch (e.kind) {
    case Kind::Connected:
      break;
    case Kind::Closed:
      if (e.code < metrics::kCloseReasons) {
        fmt::format_to(to, ",\"reason\":\"{}\"",
                       metrics::CloseReasonName(static_cast<metrics::CloseReason>(e.code)));
      }
      break;
    case Kind::PollFailed:
      if (e.code < metrics::kPollOutcomes) {
        fmt::format_to(to, ",\"outcome\":\"{}\"",
                       metrics::PollOutcomeName(static_cast<metrics::PollOutcome>(e.code)));
      }
      break;
    case Kind::Command:
      if (e.code < metrics::kCommands && e.outcome < metrics::kCommandOutcomes) {
        fmt::format_to(
            to, ",\"command\":\"{}\",\"outcome\":\"{}\"",
            metrics::CommandName(static_cast<metrics::Command>(e.code)),
            metrics::CommandOutcomeName(static_cast<metrics::CommandOutcome>(e.outcome)));
      }
      break;
  }
  fmt::format_to(to, ",\"count\":{}}}", e.count);
}

}  // namespace

// Parameters may come in any order, and a repeated one replaces the earlier: "sort=id&sort=failed"
// sorts by failed polls. The first wrong value ends the parsing with its error text.
std::variant<TerminalQuery, std::string> ParseTerminalQuery(std::string_view query) {
  TerminalQuery q;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", are harmless.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded separator stays part of the value: "id=a%26b"
    // looks for "a&b". A parameter without "=" has an empty value.
    const auto name = text::PercentDecode(pair.substr(0, eq), true);
    const auto value =
        text::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name || !value) return std::string("a parameter is not percent-encoded");
    const std::string& v = *value;
    // An empty value is accepted here and changes nothing, unlike an empty sort, dir, limit or
    // offset, which is an error.
    if (*name == "state") {
      if (v == "online") {
        q.state = State::online;
      } else if (v == "offline") {
        q.state = State::offline;
      } else if (v == "failing") {
        q.state = State::failing;
      } else if (!v.empty()) {
        return std::string("state is one of online, offline, failing");
      }
    } else if (*name == "id") {
      q.id = v;
    } else if (*name == "sort") {
      static constexpr std::pair<std::string_view, Sort> kSorts[] = {
          {"id", Sort::id},
          {"first_seen", Sort::firstSeen},
          {"last_seen", Sort::lastSeen},
          {"closed_at", Sort::closedAt},
          {"failed", Sort::failed},
          {"connections", Sort::connections}};
      const auto it = std::find_if(std::begin(kSorts), std::end(kSorts),
                                   [&](const auto& s) { return s.first == v; });
      if (it == std::end(kSorts)) {
        return std::string(
            "sort is one of id, first_seen, last_seen, closed_at, failed, connections");
      }
      q.sort = it->second;
    } else if (*name == "dir") {
      if (v != "asc" && v != "desc") return std::string("dir is asc or desc");
      q.descending = v == "desc";
    } else if (*name == "limit") {
      // Zero is a valid limit: the page is then empty but still carries the total.
      q.limit = Number(v);
      if (!q.limit) return std::string("limit is a number");
    } else if (*name == "offset") {
      const auto n = Number(v);
      if (!n) return std::string("offset is a number");
      q.offset = *n;
    } else if (*name == "after") {
      q.after = v;
    }
  }
  // `after` is compared with identifiers, so it marks a position only in their ascending order. No
  // sort at all is fine too, since TerminalsPage then sorts by identifier. The check waits for the
  // end of the loop because sort or dir may follow after.
  if (q.after && ((q.sort != Sort::none && q.sort != Sort::id) || q.descending)) {
    return std::string("after goes with the ascending sort by id");
  }
  return q;
}

std::string UtcText(metrics::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Splits the milliseconds into whole seconds for the calendar and a rest for the fraction:
  // 1714979289123 gives 1714979289 and 123, written as 2024-05-06T07:08:09.123Z.
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms.count() % 1000));
}

// Appends the object alone; the comma between two units is the caller's. `to` and `out` write to
// the end of the same string, so the statements must stay in the order of the fields.
void AppendTerminal(std::string& out, const TerminalRow& row, uint32_t failingAfter) {
  auto to = std::back_inserter(out);
  fmt::format_to(to, "{{\"serial\":{},\"id\":", row.serial);
  json::AppendQuoted(out, row.id);
  out += ",\"key\":";
  json::AppendQuoted(out, text::PercentEncode(row.id));
  // The same test as in Match, so that state=failing lists just the units marked failing here.
  const bool failing = row.Online() && row.consecutiveFailedPolls >= failingAfter;
  fmt::format_to(to, ",\"state\":\"{}\",\"failing\":{},\"sessions\":{},\"peer\":",
                 row.Online() ? "online" : "offline", failing, row.sessions);
  json::AppendQuoted(out, row.peer);
  out += ",\"first_seen\":";
  AppendTime(out, row.firstSeen);
  out += ",\"last_seen\":";
  AppendTime(out, row.lastSeen);
  out += ",\"connected_at\":";
  AppendTime(out, row.connectedAt);
  out += ",\"registered_at\":";
  AppendTime(out, row.registeredAt);
  out += ",\"closed_at\":";
  AppendTime(out, row.closedAt);
  out += ",\"close_reason\":";
  // The reason means something only once a connection has closed, so it is null together with
  // closed_at.
  if (row.closedAt == metrics::WallTime{}) {
    out += "null";
  } else {
    fmt::format_to(to, "\"{}\"", metrics::CloseReasonName(row.closeReason));
  }
  fmt::format_to(to, ",\"connections\":{},\"last_good_poll\":", row.connections);
  AppendTime(out, row.lastGoodPoll);
  fmt::format_to(to, ",\"consecutive_failed_polls\":{},\"polls\":{{", row.consecutiveFailedPolls);
  // Every outcome is written, zeros included, so the object has the same keys for each unit.
  for (size_t i = 0; i < metrics::kPollOutcomes; ++i) {
    fmt::format_to(to, "{}\"{}\":{}", i == 0 ? "" : ",",
                   metrics::PollOutcomeName(static_cast<metrics::PollOutcome>(i)), row.polls[i]);
  }
  out += "},\"last_error\":";
  json::AppendQuoted(out, row.lastError);
  out += ",\"last_error_at\":";
  AppendTime(out, row.lastErrorAt);
  out += '}';
}

TerminalsJson::TerminalsJson(const metrics::TerminalTable& table, TerminalQuery query)
    : table_(table), query_(std::move(query)) {}

bool TerminalsJson::Next(std::string& out, size_t bytes) {
  if (done_) return false;
  const size_t start = out.size();
  if (!started_) {
    out += "{\"terminals\":[";
    started_ = true;
  }
  const uint32_t failingAfter = table_.Options().failingAfter;
  const bool all = query_.state == State::any && query_.id.empty();
  const Match match(query_, failingAfter);
  // The size is checked between shards, and only what this call has added counts. With 65536 bytes
  // wanted and 60000 written, one more shard is taken whole, so a part may exceed the size by up
  // to a shard. `bytes` must be above 0 for the loop to take any shard.
  while (shard_ < metrics::TerminalTable::kShards && out.size() - start < bytes) {
    rows_.clear();
    metrics::TerminalTable::Filter keep;
    // The filter only refers to `match`, which spares copying its needle; `match` must therefore
    // live until CopyShard returns.
    if (!all) keep = std::cref(match);
    table_.CopyShard(shard_++, rows_, keep);
    for (const auto& row : rows_) {
      if (count_++ > 0) out += ',';
      AppendTerminal(out, row, failingAfter);
    }
  }
  // The call that takes the last shard also closes the body and still returns true; the next call
  // returns false. Nothing is cut from a streamed list, so count and total are the same.
  if (shard_ == metrics::TerminalTable::kShards) {
    out += "],";
    AppendCounts(out, table_, count_, count_);
    out += "\"next\":null}\n";
    done_ = true;
  }
  return true;
}

// Works in two passes, so that full rows are fetched only for the page: the first keeps a number
// and an identifier per matching unit, the second looks up the chosen ones.
std::string TerminalsPage(const metrics::TerminalTable& table, const TerminalQuery& q) {
  const Sort sort = q.sort == Sort::none ? Sort::id : q.sort;
  const uint32_t failingAfter = table.Options().failingAfter;
  const Match match(q, failingAfter);
  // First the keys that decide the order, of the matching units only.
  std::vector<SortKey> keys;
  for (size_t shard = 0; shard < metrics::TerminalTable::kShards; ++shard) {
    table.VisitShard(shard, [&](const TerminalRow& r) {
      if (!match(r)) return;
      // Strictly greater, so the unit named by `after` is not repeated, and it need not exist any
      // more. Units up to it are missing from `total` as well, which thus shrinks from page to
      // page.
      if (q.after && r.id <= *q.after) return;
      keys.push_back({KeyValue(sort, r), r.id});
    });
  }
  // Ties go by identifier, ascending whatever the direction.
  const auto before = [&](const SortKey& a, const SortKey& b) {
    if (sort == Sort::id) return q.descending ? a.id > b.id : a.id < b.id;
    if (a.value != b.value) return q.descending ? a.value > b.value : a.value < b.value;
    return a.id < b.id;
  };
  const size_t total = keys.size();
  // Clamped to the matches: of 10 units, offset 8 with limit 5 gives positions 8 and 9, and offset
  // 20 gives an empty page.
  const size_t first = std::min(q.offset, total);
  const size_t end = q.limit ? std::min(total, first + *q.limit) : total;
  // Only as far as the page reaches is put in order.
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end(),
                    before);

  std::string out = "{\"terminals\":[";
  size_t count = 0;
  metrics::TerminalDetail unit;
  for (size_t i = first; i < end; ++i) {
    // The row is read afresh, so it may differ from what the filter and the sort saw. A unit that
    // is gone is skipped, and the page is then shorter than its limit.
    if (!table.Find(keys[i].id, unit)) continue;  // forgotten meanwhile
    if (count++ > 0) out += ',';
    AppendTerminal(out, unit.row, failingAfter);
  }
  out += "],";
  AppendCounts(out, table, count, total);
  out += "\"next\":";
  // Offered only when units remain behind a page that is not empty. With A, B and C and limit 2,
  // next is "B". It comes from the keys rather than the rows written, so it holds even if that
  // last unit was forgotten meanwhile.
  if (sort == Sort::id && !q.descending && end < total && end > first) {
    json::AppendQuoted(out, text::PercentEncode(keys[end - 1].id));
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

std::optional<std::string> TerminalDetailJson(const metrics::TerminalTable& table,
                                              std::string_view id) {
  metrics::TerminalDetail unit;
  if (!table.Find(id, unit)) return std::nullopt;
  std::string out = "{\"terminal\":";
  AppendTerminal(out, unit.row, table.Options().failingAfter);
  out += ",\"status\":";
  // No values means that there is no status record, which is null rather than an empty object.
  if (unit.row.statusCount == 0) {
    out += "null";
  } else {
    const auto& keys = schema::kStatusKeys;
    out += '{';
    // Bounded by the key names as well as by the count, so that a value without a name is never
    // looked up.
    for (size_t i = 0; i < unit.row.statusCount && i < keys.size(); ++i) {
      fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", i == 0 ? "" : ",", keys[i],
                     unit.row.status[i]);
    }
    out += '}';
  }
  out += ",\"status_at\":";
  AppendTime(out, unit.row.statusAt);
  out += ",\"events\":[";
  for (size_t i = 0; i < unit.events.size(); ++i) {
    if (i > 0) out += ',';
    AppendEvent(out, unit.events[i]);
  }
  out += "]}\n";
  return out;
}

}  // namespace ahu::ops
