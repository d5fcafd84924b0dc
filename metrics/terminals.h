#pragma once
// The terminal table: every unit the gateway has served since it started (or, with a
// saved list, before), online or not, as the status endpoint shows it.
//
// A session opens a handle when its connection is accepted and keeps it; once the
// terminal's identity arrives the handle joins that identifier's unit, which it then
// writes through, from the session's own thread. A unit lives on after its last session
// has closed, offline, with its counts, its last status and its last events, and a
// session that registers the same identifier again takes it up where it was: the units
// are keyed by identifier, not by connection. Units that are offline are forgotten oldest
// first once the table holds its most units or its most bytes (the online ones never are).
// The bytes bound what strangers can make the table hold: an identifier is whatever a
// terminal sent as its registration packet, up to a whole receive of 4,096 bytes.
//
// Readers on other threads copy units shard by shard: each copy holds one shard's lock for
// as long as copying that shard's matching units takes, so writers wait at most that long
// and a reader never touches a session. Units never move between shards, so a reader that
// visits every shard sees each unit that stayed known throughout exactly once.
//
// Locks: a poll, a status or an event takes only its unit's shard lock; a unit coming
// online or going offline (a registration, a close) takes the table's own lock first,
// then the shard's. Nothing takes two shard locks at once.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gateway.h"

namespace ahu::metrics {

using WallTime = std::chrono::system_clock::time_point;

// Why a session's connection ended.
enum class CloseReason : uint8_t {
  EndOfStream,    // the terminal closed it
  Reset,          // the terminal reset it
  ReadError,      // any other failed receive
  WriteFailure,   // a frame could not be written
  WriteDeadline,  // the terminal took no bytes for the write deadline
  Exception,      // the session's work failed
  Shutdown,       // the gateway stopped (its close signal) with the unit online
  NotRegistered,  // no registration packet in time
  NotAllowed,     // its identifier is not one the site expects
  Drained,        // the gateway's drain closed it
  Other,
};
inline constexpr size_t kCloseReasons = 11;
std::string_view CloseReasonName(CloseReason reason);

// One event of a unit, kept in a small ring (the newest kUnitEvents). A failed poll of
// the same outcome as the newest event is counted into it instead of taking a place of
// its own, so a unit that stays silent does not push its connects and closes out.
struct UnitEvent {
  enum class Kind : uint8_t { Connected, Closed, PollFailed, Command };
  int64_t atMs = 0;    // wall time in milliseconds since the epoch; of the last repeat
  uint32_t count = 1;  // repeats counted into this event
  Kind kind = Kind::Connected;
  uint8_t code = 0;     // Closed: CloseReason; PollFailed: PollOutcome; Command: Command
  uint8_t outcome = 0;  // Command: CommandOutcome
};
inline constexpr size_t kUnitEvents = 16;

// The values of a unit's last decoded status record, in the record's field order.
inline constexpr size_t kStatusValues = 24;
using StatusValues = std::array<uint16_t, kStatusValues>;

// One unit as a reader sees it. Times are zero while unknown.
struct TerminalRow {
  uint64_t serial = 0;      // unique for the life of the table, in order of first sight
  std::string id;           // the registration packet, byte for byte
  std::string peer;         // "host:port" of its latest session
  uint32_t sessions = 0;    // sessions open under the identifier now; 0: offline
  WallTime firstSeen{};     // its first registration
  WallTime lastSeen{};      // the last time anything came from it
  WallTime connectedAt{};   // of its latest session: the accept,
  WallTime registeredAt{};  // and the registration
  WallTime closedAt{};      // its last close, with the reason
  CloseReason closeReason = CloseReason::Other;
  uint64_t connections = 0;  // registrations since the table began
  WallTime lastGoodPoll{};
  uint32_t consecutiveFailedPolls = 0;  // across reconnects, until a good poll
  std::array<uint64_t, kPollOutcomes> polls{};
  std::string lastError;  // of the last poll that failed
  WallTime lastErrorAt{};
  StatusValues status{};  // the last decoded status record
  uint8_t statusCount = 0;
  WallTime statusAt{};

  bool Online() const { return sessions > 0; }
};

// A unit with its events, oldest first.
struct TerminalDetail {
  TerminalRow row;
  std::vector<UnitEvent> events;
};

class TerminalTable;

// A session's place in the table. Movable, not copyable; the session leaves the table
// (and its unit goes offline, when it was the last) with its handle.
class TerminalHandle {
 public:
  TerminalHandle() = default;
  TerminalHandle(TerminalHandle&& other) noexcept;
  TerminalHandle& operator=(TerminalHandle&& other) noexcept;
  ~TerminalHandle();

  explicit operator bool() const { return table_ != nullptr; }

  // The terminal's identity arrived: the session joins the unit of that identifier (made
  // now when there is none).
  void Registered(std::string_view id, WallTime at);
  // One status poll ended: counted in the unit and in the gateway's polls counter.
  // `error` is kept as the unit's last error when the outcome is not Ok.
  void Poll(PollOutcome outcome, WallTime at, std::string_view error = {});
  // The values of a decoded status record (at most kStatusValues of them).
  void Status(std::span<const uint16_t> values, WallTime at);
  // Why the connection is about to end; the close takes it (Other when none was given).
  void SetCloseReason(CloseReason reason) { reason_ = reason; }
  // Leaves the table now (the destructor does the same, without a reason).
  void Close(WallTime at = std::chrono::system_clock::now());

 private:
  friend class TerminalTable;
  struct Unit;
  TerminalHandle(TerminalTable* table, std::string_view peer, WallTime connectedAt)
      : table_(table), peer_(peer), connectedAt_(connectedAt) {}
  bool poll(PollOutcome outcome, WallTime at, std::string_view error);

  TerminalTable* table_ = nullptr;
  Unit* unit_ = nullptr;  // once registered
  std::string peer_;
  WallTime connectedAt_{};
  CloseReason reason_ = CloseReason::Other;
};

struct TerminalTableOptions {
  size_t maxUnits = 100'000;  // units kept; beyond it the oldest offline one goes
  // The heap the units take (UnitBytes), at most; beyond it the oldest offline ones go.
  size_t maxBytes = size_t{128} << 20;
  uint32_t failingAfter = 3;  // failed polls in a row from which an online unit is failing
};

class TerminalTable {
 public:
  static constexpr size_t kShards = 256;

  explicit TerminalTable(TerminalTableOptions options = {});
  ~TerminalTable();  // every handle must have gone before
  TerminalTable(const TerminalTable&) = delete;
  TerminalTable& operator=(const TerminalTable&) = delete;

  TerminalHandle Open(std::string_view peer, WallTime connectedAt);

  // A platform command for `id` ended so; recorded in its unit's events when the unit is
  // known (an unknown identifier makes no unit).
  void Command(std::string_view id, metrics::Command command, CommandOutcome outcome, WallTime at);

  // Relaxed counts: connections open now, and of those the registered ones; units known,
  // offline, and online with failingAfter or more failed polls in a row; closes by reason.
  size_t Open() const { return open_.load(std::memory_order_relaxed); }
  size_t Registered() const { return registered_.load(std::memory_order_relaxed); }
  size_t Known() const { return known_.load(std::memory_order_relaxed); }
  size_t Offline() const;
  size_t Failing() const { return failing_.load(std::memory_order_relaxed); }
  // The heap the known units take, as UnitBytes counts it.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  uint64_t Closes(CloseReason reason) const;
  const TerminalTableOptions& Options() const { return options_; }

  // Appends copies of the units of one shard (0 to kShards - 1) that `keep` accepts
  // (every one without it), in order of first sight. `keep` runs under the shard's lock.
  using Filter = std::function<bool(const TerminalRow&)>;
  void CopyShard(size_t shard, std::vector<TerminalRow>& out, const Filter& keep = {}) const;
  // Runs `visit` on each unit of one shard, under the shard's lock: for a reader that
  // wants a little of every unit (the keys a sort needs) without copying them whole.
  void VisitShard(size_t shard, const std::function<void(const TerminalRow&)>& visit) const;
  // One unit with its events; false when the table does not know `id`.
  bool Find(std::string_view id, TerminalDetail& out) const;
  // The units of one shard with their events, for saving the table.
  void CopyShardDetails(size_t shard, std::vector<TerminalDetail>& out) const;
  // A unit from a saved table, before any session has opened: it is offline (a unit
  // saved online gets `closedAt` and the reason Shutdown from the caller). Ignored when
  // the identifier is known already or the table is full (either bound).
  void Restore(TerminalDetail unit);

  // What one unit with these texts takes of the heap: the unit with its figures, its
  // event ring and its last status, its entry in its shard's map, and each text too long
  // to live inside its string (by the string's capacity), as glibc's allocator rounds
  // the blocks. tools/status-bench --known-units sets it beside the heap really in use.
  static size_t UnitBytes(size_t idCapacity, size_t peerCapacity, size_t errorCapacity);

 private:
  friend class TerminalHandle;
  struct Shard;
  using Unit = TerminalHandle::Unit;

  Shard& shardOf(std::string_view id) const;
  Unit* join(std::string_view id, TerminalHandle& handle, WallTime at);
  void leave(TerminalHandle& handle, WallTime at);
  void forgetOldestOffline();
  void trimBytes();
  bool charge(Unit& unit);
  void linkOffline(Unit* unit);
  void unlinkOffline(Unit* unit);
  bool failing(const TerminalRow& row) const {
    return row.Online() && row.consecutiveFailedPolls >= options_.failingAfter;
  }

  TerminalTableOptions options_;
  std::unique_ptr<Shard[]> shards_;
  std::mutex mutex_;  // units coming online and going offline; the offline list
  Unit* oldestOffline_ = nullptr;
  Unit* newestOffline_ = nullptr;
  std::atomic<uint64_t> nextSerial_{1};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> registered_{0};
  std::atomic<size_t> known_{0};
  std::atomic<size_t> online_{0};
  std::atomic<size_t> failing_{0};
  std::atomic<size_t> bytes_{0};
  std::array<std::atomic<uint64_t>, kCloseReasons> closes_{};
};

}  // namespace ahu::metrics
