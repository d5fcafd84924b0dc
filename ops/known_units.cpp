/*
 * Keeps a table of units in a file of JSON lines and reads it back. Saving copies the table shard
 * by shard, turns each unit into a line with UnitJson and puts the finished file in place by a
 * rename; loading parses each line with ReadUnit, sorts the units and restores them into the
 * table. KnownUnitsSaver repeats the save on its own thread, with one mutex held through each
 * save, so that a timed save and SaveNow do not overlap. The field names in UnitJson and ReadUnit
 * must stay in step.
 */
#include "ops/known_units.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log/log.h"
#include "base/text/percent.h"

namespace ahu::ops {
namespace {

using Json = nlohmann::json;
using metrics::CloseReason;
using metrics::TerminalDetail;
using metrics::UnitEvent;
using metrics::WallTime;

// Anything finer than a millisecond is dropped. A time that was never set is saved as 0 and
// FromMillis turns 0 back into WallTime{}, so it stays unset across a restart.
int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallTime FromMillis(int64_t ms) { return WallTime{} + std::chrono::milliseconds(ms); }

Json UnitJson(const TerminalDetail& d) {
  const metrics::TerminalRow& r = d.row;
  Json events = Json::array();
  for (const UnitEvent& e : d.events) {
    // The order of the five values is the file's format: ReadUnit takes them by position, and the
    // kind goes in as its number, so renumbering the kinds would change what older files mean.
    events.push_back({e.atMs, e.count, static_cast<int>(e.kind), e.code, e.outcome});
  }
  return {
      {"key", text::PercentEncode(r.id)},
      {"online", r.Online()},
      {"peer", r.peer},
      {"first_seen", Millis(r.firstSeen)},
      {"last_seen", Millis(r.lastSeen)},
      {"connected_at", Millis(r.connectedAt)},
      {"registered_at", Millis(r.registeredAt)},
      {"closed_at", Millis(r.closedAt)},
      {"close_reason", metrics::CloseReasonName(r.closeReason)},
      {"connections", r.connections},
      {"last_good_poll", Millis(r.lastGoodPoll)},
      {"failed_in_a_row", r.consecutiveFailedPolls},
      {"polls", r.polls},
      {"last_error", r.lastError},
      {"last_error_at", Millis(r.lastErrorAt)},
      {"status", std::vector<uint16_t>(r.status.begin(), r.status.begin() + r.statusCount)},
      {"status_at", Millis(r.statusAt)},
      {"events", std::move(events)},
  };
}

// The reason is saved by name, so the enum can be reordered without harm to saved files; a name no
// longer in use is read as Other.
CloseReason ReasonNamed(const std::string& name) {
  for (size_t i = 0; i < metrics::kCloseReasons; ++i) {
    const auto reason = static_cast<CloseReason>(i);
    if (metrics::CloseReasonName(reason) == name) return reason;
  }
  return CloseReason::Other;
}

// One saved unit; false when the line is not one.
bool ReadUnit(const Json& j, WallTime savedAt, TerminalDetail& d) {
  // The key is the one field a unit can't do without; others that are missing take their defaults.
  // A value of the wrong type throws a Json::exception, which the caller has to catch.
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) return false;
  const auto id = text::PercentDecode(j["key"].get<std::string>());
  if (!id || id->empty()) return false;
  metrics::TerminalRow& r = d.row;
  r.id = *id;
  r.peer = j.value("peer", "");
  r.firstSeen = FromMillis(j.value("first_seen", int64_t{0}));
  r.lastSeen = FromMillis(j.value("last_seen", int64_t{0}));
  r.connectedAt = FromMillis(j.value("connected_at", int64_t{0}));
  r.registeredAt = FromMillis(j.value("registered_at", int64_t{0}));
  r.closedAt = FromMillis(j.value("closed_at", int64_t{0}));
  r.closeReason = ReasonNamed(j.value("close_reason", ""));
  // This comes after the saved closing time and reason are read, since it replaces both.
  if (j.value("online", false)) {  // the gateway stopped under it
    r.closedAt = savedAt;
    r.closeReason = CloseReason::Shutdown;
  }
  r.connections = j.value("connections", uint64_t{0});
  r.lastGoodPoll = FromMillis(j.value("last_good_poll", int64_t{0}));
  r.consecutiveFailedPolls = j.value("failed_in_a_row", uint32_t{0});
  if (j.contains("polls") && j["polls"].is_array()) {
    // The shorter of the two arrays sets the limit: counters the file lacks keep their initial
    // value, and extra ones are ignored.
    for (size_t i = 0; i < r.polls.size() && i < j["polls"].size(); ++i) {
      r.polls[i] = j["polls"][i].get<uint64_t>();
    }
  }
  r.lastError = j.value("last_error", "");
  r.lastErrorAt = FromMillis(j.value("last_error_at", int64_t{0}));
  if (j.contains("status") && j["status"].is_array()) {
    const size_t n = std::min(j["status"].size(), metrics::kStatusValues);
    for (size_t i = 0; i < n; ++i) r.status[i] = j["status"][i].get<uint16_t>();
    r.statusCount = static_cast<uint8_t>(n);
  }
  r.statusAt = FromMillis(j.value("status_at", int64_t{0}));
  if (j.contains("events") && j["events"].is_array()) {
    for (const Json& e : j["events"]) {
      // One malformed event drops the whole unit, not just the event.
      if (!e.is_array() || e.size() != 5) return false;
      d.events.push_back({.atMs = e[0].get<int64_t>(),
                          .count = e[1].get<uint32_t>(),
                          .kind = static_cast<UnitEvent::Kind>(e[2].get<uint8_t>() & 3),
                          .code = e[3].get<uint8_t>(),
                          .outcome = e[4].get<uint8_t>()});
    }
  }
  return true;
}

Error WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  // write may take only part of the data, so each round goes on from what is done; a call
  // interrupted by a signal is simply repeated.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::filesystem::path KnownUnitsPath(const std::string& storeDir) {
  return std::filesystem::path(storeDir) / "known-units.jsonl";
}

Error SaveKnownUnits(const metrics::TerminalTable& table, const std::filesystem::path& path,
                     WallTime now) {
  const std::filesystem::path temporary = path.string() + ".new";
  // A leftover from an interrupted save is emptied and used again. The name is fixed, so two saves
  // to the same path must not run at once; a new file is readable by its owner only.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("{}: {}", temporary.string(), std::strerror(errno));
  // The count is for people who read the file: LoadKnownUnits does not use it.
  std::string out = Json{{"saved_at", Millis(now)}, {"units", table.Known()}}.dump() + "\n";
  Error err = WriteAll(fd, out);
  std::vector<TerminalDetail> units;
  // Handling one shard at a time keeps the copied units and their text to a shard's worth in
  // memory. The first error ends the loop and skips the later steps down to the clean-up.
  for (size_t shard = 0; shard < metrics::TerminalTable::kShards && !err; ++shard) {
    units.clear();
    table.CopyShardDetails(shard, units);
    out.clear();
    for (const TerminalDetail& d : units) {
      // Text such as the peer or the last error may not be valid UTF-8; with replace, dump
      // substitutes the bad bytes instead of throwing. The -1 keeps each unit on one line.
      out += UnitJson(d).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += '\n';
    }
    err = WriteAll(fd, out);
  }
  // The data has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = Error::New(std::strerror(errno));
  ::close(fd);
  if (!err && ::rename(temporary.c_str(), path.c_str()) != 0) {
    err = Error::New(std::strerror(errno));
  }
  if (err) {
    ::unlink(temporary.c_str());
    return Error::Format("{}: {}", path.string(), err.Text());
  }
  // The rename itself reaches the disk with the directory.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a directory that can't be opened does not make the
  // save fail.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

LoadedUnits LoadKnownUnits(metrics::TerminalTable& table, const std::filesystem::path& path) {
  LoadedUnits loaded;
  std::ifstream in(path);
  if (!in) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      loaded.err = Error::Format("{}: {}", path.string(), std::strerror(errno));
    }
    return loaded;
  }
  WallTime savedAt{};
  std::vector<TerminalDetail> units;
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a damaged line gives a discarded value, which is counted as skipped
    // below.
    const Json j = Json::parse(line, nullptr, false);
    if (first) {
      first = false;
      // Only the first line can be the header. If it is not one, it is tried as a unit, and
      // savedAt stays at zero time.
      if (j.is_object() && j.contains("saved_at") && j["saved_at"].is_number_integer()) {
        savedAt = FromMillis(j["saved_at"].get<int64_t>());
        continue;
      }
    }
    // A fresh one for each line, so that a unit that fails halfway leaves nothing behind.
    TerminalDetail d;
    bool ok = false;
    try {
      ok = !j.is_discarded() && ReadUnit(j, savedAt, d);
    } catch (const Json::exception&) {  // a value of the wrong kind
      ok = false;
    }
    if (ok) {
      units.push_back(std::move(d));
    } else {
      ++loaded.skipped;
    }
  }
  // The offline list is ordered by the time each unit went.
  std::stable_sort(units.begin(), units.end(),
                   [](const auto& a, const auto& b) { return a.row.closedAt < b.row.closedAt; });
  const size_t before = table.Known();
  for (TerminalDetail& d : units) table.Restore(std::move(d));
  // What the table gained, which need not be the number of lines read.
  loaded.units = table.Known() - before;
  return loaded;
}

// The thread starts in the constructor and uses the mutex, the condition and the flags at once, so
// thread_ has to stay the last member declared. The table is held by reference and must outlive
// the saver.
KnownUnitsSaver::KnownUnitsSaver(const metrics::TerminalTable& table, std::filesystem::path path,
                                 std::chrono::seconds interval)
    : table_(table), path_(std::move(path)), interval_(interval), thread_([this] { run(); }) {}

KnownUnitsSaver::~KnownUnitsSaver() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between its test
    // and its wait; it also waits for a save in progress.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void KnownUnitsSaver::SaveNow() {
  std::lock_guard lock(mutex_);
  save();
}

void KnownUnitsSaver::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // The wait lets go of the mutex, which gives SaveNow its turn. The first save comes one full
    // interval after the start.
    if (wake_.wait_for(lock, interval_, [this] { return stop_; })) break;
    save();
  }
}

// Under mutex_.
void KnownUnitsSaver::save() {
  const Error err = SaveKnownUnits(table_, path_);
  // Only a change is logged: for good, bad, bad, good there is one error and then one notice.
  if (err && !failing_) log::Errorf("known units not saved: {}", err.Text());
  if (!err && failing_) log::Infof("known units saved again to {}", path_.string());
  failing_ = static_cast<bool>(err);
}

}  // namespace ahu::ops
