#include "ops/terminals_json.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "base/json/json.h"
#include "base/text/percent.h"

namespace ahu::ops {
namespace {

void AppendTime(std::string& out, metrics::WallTime t) {
  if (t == metrics::WallTime{}) {
    out += "null";
    return;
  }
  out += '"';
  out += UtcText(t);
  out += '"';
}

}  // namespace

std::string UtcText(metrics::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms.count() % 1000));
}

void AppendTerminal(std::string& out, const metrics::TerminalRow& row, uint32_t failingAfter) {
  auto to = std::back_inserter(out);
  fmt::format_to(to, "{{\"serial\":{},\"id\":", row.serial);
  json::AppendQuoted(out, row.id);
  out += ",\"key\":";
  json::AppendQuoted(out, text::PercentEncode(row.id));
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
  if (row.closedAt == metrics::WallTime{}) {
    out += "null";
  } else {
    fmt::format_to(to, "\"{}\"", metrics::CloseReasonName(row.closeReason));
  }
  fmt::format_to(to, ",\"connections\":{},\"last_good_poll\":", row.connections);
  AppendTime(out, row.lastGoodPoll);
  fmt::format_to(to, ",\"consecutive_failed_polls\":{},\"polls\":{{", row.consecutiveFailedPolls);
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

bool TerminalsJson::Next(std::string& out, size_t bytes) {
  if (done_) return false;
  const size_t start = out.size();
  if (!started_) {
    out += "{\"terminals\":[";
    started_ = true;
  }
  while (shard_ < metrics::TerminalTable::kShards && out.size() - start < bytes) {
    rows_.clear();
    table_.CopyShard(shard_++, rows_);
    for (const auto& row : rows_) {
      if (count_++ > 0) out += ',';
      AppendTerminal(out, row, table_.Options().failingAfter);
    }
  }
  if (shard_ == metrics::TerminalTable::kShards) {
    fmt::format_to(std::back_inserter(out), "],\"count\":{}}}\n", count_);
    done_ = true;
  }
  return true;
}

}  // namespace ahu::ops
