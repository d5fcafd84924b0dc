#include "metrics/terminals.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace ahu::metrics {
namespace {

// As the session names them (server::CloseReasonName), and the table's own.
constexpr std::array<std::string_view, kCloseReasons> kCloseReasonNames = {
    "end_of_stream",  "connection_reset", "read_error", "write_failure",
    "write_deadline", "exception",        "shutdown",   "not_registered",
    "not_allowed",    "drained",          "other"};

int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A heap block for `n` bytes as glibc's malloc hands it out: a header of 8 bytes, rounded
// up to 16, at least 32.
constexpr size_t Block(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// What a string's text takes beside the string: nothing while it fits inside.
size_t Spilled(size_t capacity) {
  static const size_t kInside = std::string().capacity();
  return capacity > kInside ? Block(capacity + 1) : 0;
}

}  // namespace

std::string_view CloseReasonName(CloseReason reason) { return kCloseReasonNames[Index(reason)]; }

struct TerminalHandle::Unit {
  TerminalRow data;
  uint32_t shard = 0;  // of the table, by the identifier
  std::array<UnitEvent, kUnitEvents> events{};
  uint8_t firstEvent = 0;  // the oldest in the ring
  uint8_t eventCount = 0;
  size_t bytes = 0;  // counted in the table's bytes_ (under the shard's lock)
  // The offline units, oldest first (under the table's lock).
  Unit* older = nullptr;
  Unit* newer = nullptr;

  void Add(const UnitEvent& e) {
    if (eventCount > 0 && e.kind == UnitEvent::Kind::PollFailed) {
      UnitEvent& last = events[(firstEvent + eventCount - 1) % kUnitEvents];
      if (last.kind == e.kind && last.code == e.code) {
        ++last.count;
        last.atMs = e.atMs;
        return;
      }
    }
    if (eventCount < kUnitEvents) {
      events[(firstEvent + eventCount++) % kUnitEvents] = e;
    } else {
      events[firstEvent] = e;
      firstEvent = static_cast<uint8_t>((firstEvent + 1) % kUnitEvents);
    }
  }
  void CopyEvents(std::vector<UnitEvent>& out) const {
    out.clear();
    for (size_t i = 0; i < eventCount; ++i) out.push_back(events[(firstEvent + i) % kUnitEvents]);
  }
};

struct TerminalTable::Shard {
  mutable std::mutex mutex;
  // Keyed by a view of the unit's own identifier, which lives as long as the unit.
  std::unordered_map<std::string_view, Unit*> units;
};

TerminalTable::TerminalTable(TerminalTableOptions options)
    : options_(options), shards_(new Shard[kShards]) {}

TerminalTable::~TerminalTable() {
  for (size_t i = 0; i < kShards; ++i) {
    for (auto& [id, unit] : shards_[i].units) delete unit;
  }
}

size_t TerminalTable::UnitBytes(size_t idCapacity, size_t peerCapacity, size_t errorCapacity) {
  // A node of the shard's map: the next node, the key and value, the cached hash; and
  // its bucket, with the buckets about as many as the units and at most twice as many.
  using Entry = std::pair<const std::string_view, Unit*>;
  constexpr size_t kEntry =
      Block(sizeof(void*) + sizeof(Entry) + sizeof(size_t)) + 2 * sizeof(void*);
  return Block(sizeof(Unit)) + kEntry + Spilled(idCapacity) + Spilled(peerCapacity) +
         Spilled(errorCapacity);
}

// Under the unit's shard lock, after one of its texts changed: true when it grew.
bool TerminalTable::charge(Unit& unit) {
  const TerminalRow& r = unit.data;
  const size_t now = UnitBytes(r.id.capacity(), r.peer.capacity(), r.lastError.capacity());
  const bool grew = now > unit.bytes;
  if (grew) {
    bytes_.fetch_add(now - unit.bytes, std::memory_order_relaxed);
  } else {
    bytes_.fetch_sub(unit.bytes - now, std::memory_order_relaxed);
  }
  unit.bytes = now;
  return grew;
}

TerminalTable::Shard& TerminalTable::shardOf(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

size_t TerminalTable::Offline() const {
  const size_t known = Known(), online = online_.load(std::memory_order_relaxed);
  return known > online ? known - online : 0;
}

uint64_t TerminalTable::Closes(CloseReason reason) const {
  return closes_[Index(reason)].load(std::memory_order_relaxed);
}

TerminalHandle TerminalTable::Open(std::string_view peer, WallTime connectedAt) {
  open_.fetch_add(1, std::memory_order_relaxed);
  return TerminalHandle(this, peer, connectedAt);
}

void TerminalTable::linkOffline(Unit* unit) {
  unit->older = newestOffline_;
  unit->newer = nullptr;
  (newestOffline_ ? newestOffline_->newer : oldestOffline_) = unit;
  newestOffline_ = unit;
}

void TerminalTable::unlinkOffline(Unit* unit) {
  (unit->older ? unit->older->newer : oldestOffline_) = unit->newer;
  (unit->newer ? unit->newer->older : newestOffline_) = unit->older;
  unit->older = unit->newer = nullptr;
}

// Under the table's lock.
void TerminalTable::forgetOldestOffline() {
  Unit* victim = oldestOffline_;
  if (victim == nullptr) return;
  unlinkOffline(victim);
  Shard& shard = shards_[victim->shard];
  {
    std::lock_guard lock(shard.mutex);
    shard.units.erase(victim->data.id);
  }
  known_.fetch_sub(1, std::memory_order_relaxed);
  bytes_.fetch_sub(victim->bytes, std::memory_order_relaxed);
  delete victim;
}

// Under the table's lock, after it grew: the oldest offline units go while it holds more
// than its most bytes. (Its most units make room for one new unit at a time, in join.)
void TerminalTable::trimBytes() {
  while (oldestOffline_ != nullptr && Bytes() > options_.maxBytes) forgetOldestOffline();
}

TerminalTable::Unit* TerminalTable::join(std::string_view id, TerminalHandle& handle, WallTime at) {
  std::lock_guard membership(mutex_);
  Shard& shard = shardOf(id);
  Unit* unit = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.units.find(id); it != shard.units.end()) unit = it->second;
  }
  if (unit == nullptr) {
    if (Known() >= options_.maxUnits) forgetOldestOffline();
    unit = new Unit;
    unit->data.serial = nextSerial_.fetch_add(1, std::memory_order_relaxed);
    unit->data.id = id;
    unit->data.firstSeen = at;
    unit->shard = static_cast<uint32_t>(&shard - shards_.get());
    std::lock_guard lock(shard.mutex);
    shard.units.emplace(unit->data.id, unit);
    known_.fetch_add(1, std::memory_order_relaxed);
    linkOffline(unit);  // taken off again below, as every unit coming online is
  }
  {
    std::lock_guard lock(shard.mutex);
    TerminalRow& r = unit->data;
    if (!r.Online()) {
      unlinkOffline(unit);
      online_.fetch_add(1, std::memory_order_relaxed);
    }
    const bool wasFailing = failing(r);
    ++r.sessions;
    ++r.connections;
    r.peer = handle.peer_;
    r.connectedAt = handle.connectedAt_;
    r.registeredAt = at;
    r.lastSeen = at;
    if (!wasFailing && failing(r)) failing_.fetch_add(1, std::memory_order_relaxed);
    unit->Add({.atMs = Millis(at), .kind = UnitEvent::Kind::Connected});
    charge(*unit);
  }
  trimBytes();  // the unit is online now: never one of those forgotten
  return unit;
}

void TerminalTable::leave(TerminalHandle& handle, WallTime at) {
  closes_[Index(handle.reason_)].fetch_add(1, std::memory_order_relaxed);
  open_.fetch_sub(1, std::memory_order_relaxed);
  Unit* unit = handle.unit_;
  if (unit == nullptr) return;
  registered_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard membership(mutex_);
  std::lock_guard lock(shards_[unit->shard].mutex);
  TerminalRow& r = unit->data;
  const bool wasFailing = failing(r);
  --r.sessions;
  r.closedAt = at;
  r.closeReason = handle.reason_;
  unit->Add({.atMs = Millis(at),
             .kind = UnitEvent::Kind::Closed,
             .code = static_cast<uint8_t>(handle.reason_)});
  if (wasFailing && !failing(r)) failing_.fetch_sub(1, std::memory_order_relaxed);
  if (!r.Online()) {
    online_.fetch_sub(1, std::memory_order_relaxed);
    linkOffline(unit);
  }
}

void TerminalTable::Command(std::string_view id, metrics::Command command, CommandOutcome outcome,
                            WallTime at) {
  Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.units.find(id);
  if (it == shard.units.end()) return;
  it->second->Add({.atMs = Millis(at),
                   .kind = UnitEvent::Kind::Command,
                   .code = static_cast<uint8_t>(command),
                   .outcome = static_cast<uint8_t>(outcome)});
}

void TerminalTable::CopyShard(size_t index, std::vector<TerminalRow>& out,
                              const Filter& keep) const {
  const Shard& shard = shards_[index];
  const size_t first = out.size();
  {
    std::lock_guard lock(shard.mutex);
    if (!keep) out.reserve(first + shard.units.size());
    for (const auto& [id, unit] : shard.units) {
      if (!keep || keep(unit->data)) out.push_back(unit->data);
    }
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const TerminalRow& a, const TerminalRow& b) { return a.serial < b.serial; });
}

void TerminalTable::VisitShard(size_t index,
                               const std::function<void(const TerminalRow&)>& visit) const {
  const Shard& shard = shards_[index];
  std::lock_guard lock(shard.mutex);
  for (const auto& [id, unit] : shard.units) visit(unit->data);
}

bool TerminalTable::Find(std::string_view id, TerminalDetail& out) const {
  const Shard& shard = shardOf(id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.units.find(id);
  if (it == shard.units.end()) return false;
  out.row = it->second->data;
  it->second->CopyEvents(out.events);
  return true;
}

void TerminalTable::CopyShardDetails(size_t index, std::vector<TerminalDetail>& out) const {
  const Shard& shard = shards_[index];
  std::lock_guard lock(shard.mutex);
  for (const auto& [id, unit] : shard.units) {
    TerminalDetail& d = out.emplace_back();
    d.row = unit->data;
    unit->CopyEvents(d.events);
  }
}

void TerminalTable::Restore(TerminalDetail saved) {
  std::lock_guard membership(mutex_);
  if (Known() >= options_.maxUnits) return;
  const TerminalRow& r = saved.row;
  const size_t bytes = UnitBytes(r.id.capacity(), r.peer.capacity(), r.lastError.capacity());
  if (Bytes() + bytes > options_.maxBytes) return;
  Shard& shard = shardOf(saved.row.id);
  std::lock_guard lock(shard.mutex);
  if (shard.units.contains(saved.row.id)) return;
  auto* unit = new Unit;
  unit->shard = static_cast<uint32_t>(&shard - shards_.get());
  unit->data = std::move(saved.row);
  unit->data.sessions = 0;
  unit->data.serial = nextSerial_.fetch_add(1, std::memory_order_relaxed);
  for (const UnitEvent& e : saved.events) unit->Add(e);
  charge(*unit);
  shard.units.emplace(unit->data.id, unit);
  known_.fetch_add(1, std::memory_order_relaxed);
  // Restored in the order saved; the caller gives them oldest close first.
  linkOffline(unit);
}

TerminalHandle::TerminalHandle(TerminalHandle&& other) noexcept
    : table_(other.table_),
      unit_(other.unit_),
      peer_(std::move(other.peer_)),
      connectedAt_(other.connectedAt_),
      reason_(other.reason_) {
  other.table_ = nullptr;
  other.unit_ = nullptr;
}

TerminalHandle& TerminalHandle::operator=(TerminalHandle&& other) noexcept {
  if (this != &other) {
    Close();
    table_ = other.table_;
    unit_ = other.unit_;
    peer_ = std::move(other.peer_);
    connectedAt_ = other.connectedAt_;
    reason_ = other.reason_;
    other.table_ = nullptr;
    other.unit_ = nullptr;
  }
  return *this;
}

TerminalHandle::~TerminalHandle() { Close(); }

void TerminalHandle::Close(WallTime at) {
  if (table_ == nullptr) return;
  table_->leave(*this, at);
  table_ = nullptr;
  unit_ = nullptr;
}

void TerminalHandle::Registered(std::string_view id, WallTime at) {
  if (table_ == nullptr) return;
  if (unit_ != nullptr) {
    // The same session once more: its unit stays, only the time moves.
    std::lock_guard lock(table_->shards_[unit_->shard].mutex);
    unit_->data.registeredAt = at;
    return;
  }
  unit_ = table_->join(id, *this, at);
  table_->registered_.fetch_add(1, std::memory_order_relaxed);
}

void TerminalHandle::Poll(PollOutcome outcome, WallTime at, std::string_view error) {
  Gateway().Poll(outcome);
  if (unit_ == nullptr) return;
  if (poll(outcome, at, error) && table_->Bytes() > table_->options_.maxBytes) {
    std::lock_guard membership(table_->mutex_);
    table_->trimBytes();
  }
}

// The poll counted under the unit's shard lock; true when the unit grew (a longer error
// text than it had room for).
bool TerminalHandle::poll(PollOutcome outcome, WallTime at, std::string_view error) {
  std::lock_guard lock(table_->shards_[unit_->shard].mutex);
  bool grew = false;
  TerminalRow& r = unit_->data;
  const bool wasFailing = table_->failing(r);
  ++r.polls[Index(outcome)];
  if (outcome == PollOutcome::Ok) {
    r.lastGoodPoll = at;
    r.consecutiveFailedPolls = 0;
  } else {
    ++r.consecutiveFailedPolls;
    r.lastError = error;
    grew = table_->charge(*unit_);
    r.lastErrorAt = at;
    unit_->Add({.atMs = Millis(at),
                .kind = UnitEvent::Kind::PollFailed,
                .code = static_cast<uint8_t>(outcome)});
  }
  // An answer came, good or not.
  if (outcome == PollOutcome::Ok || outcome == PollOutcome::CrcError) r.lastSeen = at;
  const bool isFailing = table_->failing(r);
  if (isFailing != wasFailing) {
    if (isFailing) {
      table_->failing_.fetch_add(1, std::memory_order_relaxed);
    } else {
      table_->failing_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return grew;
}

void TerminalHandle::Status(std::span<const uint16_t> values, WallTime at) {
  if (unit_ == nullptr) return;
  std::lock_guard lock(table_->shards_[unit_->shard].mutex);
  TerminalRow& r = unit_->data;
  const size_t n = std::min(values.size(), kStatusValues);
  std::copy_n(values.begin(), n, r.status.begin());
  r.statusCount = static_cast<uint8_t>(n);
  r.statusAt = at;
}

}  // namespace ahu::metrics
