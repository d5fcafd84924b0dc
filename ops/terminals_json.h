#pragma once
// The answers of /terminals and /terminals/ID, from the terminal table.
//
// /terminals?state=online|offline|failing&id=TEXT&sort=KEY&dir=asc|desc&limit=N&offset=N
//            &after=KEY
//   {"terminals":[{"serial":1,"id":"AHU-0001","key":"AHU-0001","state":"online",...}, ...],
//    "count":1,"total":1,"known":3,"online":2,"offline":1,"failing":0,"next":null}
//
// `id` keeps the units whose identifier holds TEXT (ASCII letter case ignored); `sort` is
// one of id, first_seen, last_seen, closed_at, failed (failed polls in a row), connections;
// `limit` and `offset` cut a page; `after` (with the sort by identifier, ascending) starts
// after the unit of that key, and `next` is then the key to ask for the next page. Without
// any of sort, limit, offset and after the list comes in no particular order, made and sent
// one part of the table at a time; with them it is sorted, and only the keys that decide
// the order are copied before the page itself is.
//
// The identifier is written as the gateway publishes it (subDeviceId): the JSON escaping
// of the uplink, with each byte that is not UTF-8 as U+FFFD. `key` is the identifier
// percent-encoded, every byte exactly: /terminals/KEY is that unit. Times are UTC, null
// while unknown.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metrics/terminals.h"

namespace ahu::ops {

struct TerminalQuery {
  enum class State { any, online, offline, failing };
  enum class Sort { none, id, firstSeen, lastSeen, closedAt, failed, connections };

  State state = State::any;
  std::string id;  // a part of the identifier; empty: any
  Sort sort = Sort::none;
  bool descending = false;
  std::optional<size_t> limit;
  size_t offset = 0;
  std::optional<std::string> after;  // an identifier, decoded

  // Whether the answer is sorted and cut (else it is streamed whole, unordered).
  bool Paged() const { return sort != Sort::none || limit || offset > 0 || after; }
};

// The query string of /terminals (without its "?"); a text for a 400 when it is wrong.
// Parameters it does not know are ignored.
std::variant<TerminalQuery, std::string> ParseTerminalQuery(std::string_view query);

// The unordered answer, made in steps of a bounded size.
class TerminalsJson {
 public:
  TerminalsJson(const metrics::TerminalTable& table, TerminalQuery query = {});

  // Appends the next part of the body to `out`, stopping after the shard that takes it
  // past `bytes`; false once the whole body has been written.
  bool Next(std::string& out, size_t bytes);

 private:
  const metrics::TerminalTable& table_;
  TerminalQuery query_;
  size_t shard_ = 0;
  size_t count_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::vector<metrics::TerminalRow> rows_;
};

// The sorted page that `query` asks for, as one body.
std::string TerminalsPage(const metrics::TerminalTable& table, const TerminalQuery& query);

// /terminals/ID: the unit with its last status record and its events; none when the table
// does not know `id`.
//   {"terminal":{...as in the list...},"status":{"power":1,...},"status_at":T,
//    "events":[{"at":T,"event":"closed","reason":"end_of_stream"},
//              {"at":T,"event":"poll_failed","outcome":"timeout","count":37},
//              {"at":T,"event":"command","command":"setTemp","outcome":"ok"}, ...]}
std::optional<std::string> TerminalDetailJson(const metrics::TerminalTable& table,
                                              std::string_view id);

// One unit as its JSON object; failing with `failingAfter` failed polls in a row.
void AppendTerminal(std::string& out, const metrics::TerminalRow& row, uint32_t failingAfter);

// "2024-05-06T07:08:09.123Z"
std::string UtcText(metrics::WallTime t);

}  // namespace ahu::ops
