#pragma once
// The body of /terminals, made in steps of a bounded size from the terminal table:
//
//   {"terminals":[{"serial":1,"id":"AHU-0001","peer":"10.0.0.7:40312",
//     "connected_at":"2024-05-06T07:08:09.123Z","registered_at":"...","last_good_poll":null,
//     "consecutive_failed_polls":0,"polls":{"ok":5,"timeout":0,"crc_error":0,
//     "write_error":0,"other":0},"last_error":""}, ...],"count":1}
//
// The identifier is written as the gateway publishes it (subDeviceId): the JSON escaping
// of the uplink, with each byte that is not UTF-8 as U+FFFD. Times are UTC, null while
// unknown; a peer is empty while unknown.
#include <cstddef>
#include <string>
#include <vector>

#include "base/metrics/terminals.h"

namespace ahu::ops {

class TerminalsJson {
 public:
  explicit TerminalsJson(const metrics::TerminalTable& table) : table_(table) {}

  // Appends the next part of the body to `out`, stopping after the shard that takes it
  // past `bytes`; false once the whole body has been written.
  bool Next(std::string& out, size_t bytes);

 private:
  const metrics::TerminalTable& table_;
  size_t shard_ = 0;
  size_t count_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::vector<metrics::TerminalRow> rows_;
};

// One unit as its JSON object; failing with `failingAfter` failed polls in a row.
void AppendTerminal(std::string& out, const metrics::TerminalRow& row, uint32_t failingAfter);

// "2024-05-06T07:08:09.123Z"
std::string UtcText(metrics::WallTime t);

}  // namespace ahu::ops
