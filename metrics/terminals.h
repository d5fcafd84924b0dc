#pragma once
// The terminal table: what the status endpoint shows of each connected terminal.
//
// A session opens its row when its connection is accepted and keeps the handle; it
// writes the row through the handle from its own thread, and the row goes when the
// handle does. Readers on other threads copy rows shard by shard: each copy holds one
// shard's lock for as long as copying that shard's rows takes, so writers wait at most
// that long and a reader never touches a session. Rows never move between shards, so a
// reader that visits every shard sees each row that stayed open throughout exactly once.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gateway.h"

namespace ahu::metrics {

using WallTime = std::chrono::system_clock::time_point;

// One terminal as a reader sees it. Times are zero while unknown.
struct TerminalRow {
  uint64_t serial = 0;  // unique for the life of the table, in order of opening
  std::string id;       // the registration packet, byte for byte; empty until registered
  std::string peer;     // "host:port" of the terminal
  WallTime connectedAt{};
  WallTime registeredAt{};
  WallTime lastGoodPoll{};
  uint32_t consecutiveFailedPolls = 0;
  std::array<uint64_t, kPollOutcomes> polls{};
  std::string lastError;  // of the last poll that failed
};

class TerminalTable;

// A session's row. Movable, not copyable; the row leaves the table with its handle.
class TerminalHandle {
 public:
  TerminalHandle() = default;
  TerminalHandle(TerminalHandle&& other) noexcept;
  TerminalHandle& operator=(TerminalHandle&& other) noexcept;
  ~TerminalHandle();

  explicit operator bool() const { return table_ != nullptr; }

  // The terminal's identity arrived.
  void Registered(std::string_view id, WallTime at);
  // One status poll ended: counted in the row and in the gateway's polls counter.
  // `error` is kept as the row's last error when the outcome is not Ok.
  void Poll(PollOutcome outcome, WallTime at, std::string_view error = {});
  // Removes the row now (the destructor does the same).
  void Close();

 private:
  friend class TerminalTable;
  struct Row;
  TerminalHandle(TerminalTable* table, Row* row) : table_(table), row_(row) {}

  TerminalTable* table_ = nullptr;
  Row* row_ = nullptr;
};

class TerminalTable {
 public:
  static constexpr size_t kShards = 256;

  TerminalTable();
  ~TerminalTable();  // every handle must have gone before
  TerminalTable(const TerminalTable&) = delete;
  TerminalTable& operator=(const TerminalTable&) = delete;

  TerminalHandle Open(std::string_view peer, WallTime connectedAt);

  // Rows open now, and those of them registered (relaxed counts).
  size_t Open() const { return open_.load(std::memory_order_relaxed); }
  size_t Registered() const { return registered_.load(std::memory_order_relaxed); }

  // Appends copies of the rows of one shard (0 to kShards - 1), oldest first.
  void CopyShard(size_t shard, std::vector<TerminalRow>& out) const;

 private:
  friend class TerminalHandle;
  struct Shard;
  void remove(TerminalHandle::Row* row);
  Shard& shardOf(const TerminalHandle::Row* row) const;

  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> nextSerial_{1};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> registered_{0};
};

}  // namespace ahu::metrics
