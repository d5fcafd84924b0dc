#include "metrics/terminals.h"

#include <algorithm>

namespace ahu::metrics {

struct TerminalHandle::Row {
  TerminalRow data;
  size_t slot = 0;          // index in its shard's list
  bool registered = false;  // counted in the table's registered rows
};

struct TerminalTable::Shard {
  mutable std::mutex mutex;
  std::vector<TerminalHandle::Row*> rows;  // unordered: removal moves the last row into the gap
};

TerminalTable::TerminalTable() : shards_(new Shard[kShards]) {}

TerminalTable::~TerminalTable() {
  for (size_t i = 0; i < kShards; ++i) {
    for (auto* row : shards_[i].rows) delete row;
  }
}

TerminalTable::Shard& TerminalTable::shardOf(const TerminalHandle::Row* row) const {
  return shards_[row->data.serial % kShards];
}

TerminalHandle TerminalTable::Open(std::string_view peer, WallTime connectedAt) {
  auto* row = new TerminalHandle::Row;
  row->data.serial = nextSerial_.fetch_add(1, std::memory_order_relaxed);
  row->data.peer = peer;
  row->data.connectedAt = connectedAt;
  Shard& shard = shardOf(row);
  {
    std::lock_guard lock(shard.mutex);
    row->slot = shard.rows.size();
    shard.rows.push_back(row);
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  return TerminalHandle(this, row);
}

void TerminalTable::remove(TerminalHandle::Row* row) {
  Shard& shard = shardOf(row);
  bool wasRegistered = false;
  {
    std::lock_guard lock(shard.mutex);
    wasRegistered = row->registered;
    TerminalHandle::Row* last = shard.rows.back();
    shard.rows[row->slot] = last;
    last->slot = row->slot;
    shard.rows.pop_back();
  }
  open_.fetch_sub(1, std::memory_order_relaxed);
  if (wasRegistered) registered_.fetch_sub(1, std::memory_order_relaxed);
  delete row;
}

void TerminalTable::CopyShard(size_t index, std::vector<TerminalRow>& out) const {
  const Shard& shard = shards_[index];
  const size_t first = out.size();
  {
    std::lock_guard lock(shard.mutex);
    out.reserve(first + shard.rows.size());
    for (const auto* row : shard.rows) out.push_back(row->data);
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const TerminalRow& a, const TerminalRow& b) { return a.serial < b.serial; });
}

TerminalHandle::TerminalHandle(TerminalHandle&& other) noexcept
    : table_(other.table_), row_(other.row_) {
  other.table_ = nullptr;
  other.row_ = nullptr;
}

TerminalHandle& TerminalHandle::operator=(TerminalHandle&& other) noexcept {
  if (this != &other) {
    Close();
    table_ = other.table_;
    row_ = other.row_;
    other.table_ = nullptr;
    other.row_ = nullptr;
  }
  return *this;
}

TerminalHandle::~TerminalHandle() { Close(); }

void TerminalHandle::Close() {
  if (table_ == nullptr) return;
  table_->remove(row_);
  table_ = nullptr;
  row_ = nullptr;
}

void TerminalHandle::Registered(std::string_view id, WallTime at) {
  if (table_ == nullptr) return;
  bool first = false;
  {
    std::lock_guard lock(table_->shardOf(row_).mutex);
    first = !row_->registered;
    row_->registered = true;
    row_->data.id = id;
    row_->data.registeredAt = at;
  }
  if (first) table_->registered_.fetch_add(1, std::memory_order_relaxed);
}

void TerminalHandle::Poll(PollOutcome outcome, WallTime at, std::string_view error) {
  Gateway().Poll(outcome);
  if (table_ == nullptr) return;
  std::lock_guard lock(table_->shardOf(row_).mutex);
  TerminalRow& r = row_->data;
  ++r.polls[Index(outcome)];
  if (outcome == PollOutcome::Ok) {
    r.lastGoodPoll = at;
    r.consecutiveFailedPolls = 0;
  } else {
    ++r.consecutiveFailedPolls;
    r.lastError = error;
  }
}

}  // namespace ahu::metrics
