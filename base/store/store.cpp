#include "base/store/store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/async/blocking.h"
#include "base/log/log.h"
#include "base/store/database.h"

namespace ahu::store {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string LimitText(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

std::optional<FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// SQLite's files beside the database: they belong to it, and go where it goes.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// Renames a damaged file, and the files SQLite keeps beside it, to "<file>.damaged-<UTC
// time>" (and "-1", "-2", ... when that name is taken), so that nothing of it is lost and
// a new file can take its place. The new name, or the reason it could not be moved.
struct MovedAside {
  std::string path;
  std::string error;
};
MovedAside MoveAside(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = path + ".damaged-" + stamp;
  std::error_code ec;
  for (int n = 1; fs::exists(aside, ec) || ec; ++n) {
    if (ec) return {"", ec.message()};
    aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  for (std::string_view suffix : kCompanions) {
    const std::string companion = path + std::string(suffix);
    if (fs::exists(companion, ec)) fs::rename(companion, aside + std::string(suffix), ec);
    if (ec) return {"", ec.message()};
  }
  fs::rename(path, aside, ec);
  if (ec) return {"", ec.message()};
  return {aside, ""};
}

// Whether a file that is there does not begin as every SQLite database does. Told before
// SQLite opens it: SQLite would remove the write-ahead log beside it, which belongs to it.
bool NotADatabase(const std::string& path) {
  constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;  // absent, or SQLite says why
  char head[16] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<std::size_t>(in.gcount());
  return got > 0 && std::string_view(head, got) != kHeader;
}

// The database and what Open needs to know of it, or why it cannot be used.
struct Loaded {
  std::unique_ptr<Database> db;
  uint64_t count = 0, maxId = 0, bytes = 0;
  std::string error;
  bool damaged = false;
};
Loaded Load(const std::string& path, uint32_t maxPageCount) {
  Database::OpenResult opened = Database::Open(path, maxPageCount);
  if (!opened.db) return Loaded{nullptr, 0, 0, 0, opened.error, opened.damaged};
  Loaded l;
  if (!opened.db->Count(l.count) || !opened.db->MaxId(l.maxId) || !opened.db->UsedBytes(l.bytes)) {
    return Loaded{nullptr, 0, 0, 0, opened.db->Error(), opened.db->Damaged()};
  }
  l.db = std::move(opened.db);
  return l;
}

}  // namespace

// The writer swaps the cleared batch back in as pending_, so every field must start over: a
// droppedUpTo left behind would make dropOldestPending pass over new entries.
void Store::Batch::Clear() {
  bytes.clear();
  entries.clear();
  removals.clear();
  reads.clear();
  liveBytes = 0;
  droppedUpTo = 0;
  upTo = 0;
}

Store::Opened Store::Open(Options options) {
  const std::string path = (fs::path(options.dir) / kFileName).string();
  auto unusable = [&path](const std::string& reason) {
    log::Errorf("uplink store \"{}\" cannot be used: {}; going on without it", path, reason);
    return Opened{nullptr, reason};
  };
  if (options.dir.empty()) return unusable("no directory given");
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec) return unusable("cannot create its directory: " + ec.message());
  if (!fs::is_directory(options.dir, ec)) return unusable("not a directory");
  // The file and its write-ahead log are made in the directory. SQLite's own error
  // would only say that it could not open the file, and name the wrong reason.
  if (::access(options.dir.c_str(), W_OK | X_OK) != 0) {
    return unusable(std::string("its directory cannot be written: ") + std::strerror(errno));
  }

  Loaded loaded;
  if (NotADatabase(path)) {
    loaded.error = "file is not a database";
    loaded.damaged = true;
  } else {
    loaded = Load(path, options.maxPageCount);
  }
  if (loaded.damaged) {
    // Kept for inspection, never deleted; what it held is not sent. The gateway goes on
    // with a new store rather than without one: the next outage would lose reports.
    const MovedAside aside = MoveAside(path);
    if (!aside.error.empty()) {
      return unusable(loaded.error + ", and it cannot be moved aside: " + aside.error);
    }
    log::Errorf(
        "uplink store \"{}\" is damaged ({}): moved aside as \"{}\", where it is kept; a new "
        "store is started, and what the damaged one held is not sent",
        path, loaded.error, aside.path);
    loaded = Load(path, options.maxPageCount);
  }
  if (!loaded.db) return unusable(loaded.error);
  const std::optional<FileId> id = IdOf(path);
  if (!id) return unusable(std::string("the file cannot be found: ") + std::strerror(errno));
  std::unique_ptr<Store> store(new Store(std::move(options), std::move(loaded.db), path));
  store->fileId_ = *id;
  store->lastIdAtOpen_ = loaded.maxId;
  store->nextId_ = loaded.maxId + 1;
  store->firstPendingId_ = loaded.maxId + 1;
  store->messagesOnDisk_ = loaded.count;
  store->statMessages_ = loaded.count;
  store->statBytes_ = loaded.bytes;
  store->writer_ = std::thread([s = store.get()] { s->writerLoop(); });
  pthread_getcpuclockid(store->writer_.native_handle(), &store->writerClock_);
  return {std::move(store), ""};
}

Store::Store(Options options, std::unique_ptr<Database> db, std::string path)
    : options_(std::move(options)),
      db_(std::move(db)),
      path_(std::move(path)),
      onCommitted_(std::make_shared<const std::function<void(uint64_t)>>(options_.onCommitted)),
      onFailure_(
          std::make_shared<const std::function<void(std::vector<Message>)>>(options_.onFailure)) {}

Store::~Store() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    closing_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  if (workCounted_) async::WorkEnds();
}

void Store::countWork() {
  if (workCounted_) return;
  workCounted_ = true;
  async::WorkBegins();
}

Store::Appended Store::Append(std::string_view topic, std::string_view payload, uint8_t qos) {
  std::unique_lock lock(mu_);
  const uint64_t id = nextId_++;
  if (failed_.load(std::memory_order_relaxed)) return {id, false};
  Batch& b = pending_;
  b.entries.push_back(Entry{id, b.bytes.size(), static_cast<uint32_t>(topic.size()),
                            static_cast<uint32_t>(payload.size()), qos, false});
  b.bytes.append(topic);
  b.bytes.append(payload);
  b.liveBytes += topic.size() + payload.size();
  if (b.liveBytes > options_.maxPendingBytes) dropOldestPending();
  statAppended_.fetch_add(1, std::memory_order_relaxed);
  countWork();
  const bool wake = writerIdle_;
  writerIdle_ = false;  // one notification is enough
  lock.unlock();
  if (wake) wake_.notify_one();
  return {id, true};
}

// The writer is behind by more than maxPendingBytes: the oldest waiting messages go.
void Store::dropOldestPending() {
  Batch& b = pending_;
  uint64_t dropped = 0;
  // Goes on from where the last call stopped. With a limit of 100 and waiting messages of 20, 20
  // and 90 bytes, the first two go and 90 bytes remain.
  while (b.liveBytes > options_.maxPendingBytes && b.droppedUpTo < b.entries.size()) {
    Entry& e = b.entries[b.droppedUpTo++];
    if (e.removed) continue;
    e.removed = true;
    b.liveBytes -= e.topicSize + e.payloadSize;
    ++dropped;
  }
  droppedBehind_.fetch_add(dropped, std::memory_order_relaxed);
  statDropped_.fetch_add(dropped, std::memory_order_relaxed);
  // The bytes of dropped messages stay until the writer takes the batch; a writer that
  // does not come back must not let them pile up.
  if (b.bytes.size() > 2 * options_.maxPendingBytes + (1 << 20)) compactPending();
}

// Copies the live messages into a new buffer, keeping their order by id. With the default limit of
// 256 MiB it runs once the buffer passes 513 MiB and leaves at most 256, so more than 257 MiB must
// be appended before it runs again.
void Store::compactPending() {
  Batch& b = pending_;
  std::string bytes;
  bytes.reserve(b.liveBytes);
  std::size_t kept = 0;
  for (const Entry& e : b.entries) {
    if (e.removed) continue;
    Entry moved = e;
    moved.offset = bytes.size();
    bytes.append(b.bytes, e.offset, std::size_t{e.topicSize} + e.payloadSize);
    b.entries[kept++] = moved;
  }
  b.entries.resize(kept);
  b.bytes = std::move(bytes);
  b.droppedUpTo = 0;
}

void Store::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  if (failed_.load(std::memory_order_relaxed) || id == 0 || id >= nextId_) return;
  if (id >= firstPendingId_) {
    // Not taken by the writer yet: it is never written.
    auto& entries = pending_.entries;
    auto it = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const Entry& e, uint64_t v) { return e.id < v; });
    if (it != entries.end() && it->id == id && !it->removed) {
      it->removed = true;
      pending_.liveBytes -= it->topicSize + it->payloadSize;
      statRemoved_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  pending_.removals.push_back(id);
  countWork();
  const bool wake = writerIdle_;
  writerIdle_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void Store::Read(uint64_t afterId, std::size_t count, std::function<void(ReadResult)> done) {
  std::unique_lock lock(mu_);
  if (failed_.load(std::memory_order_relaxed)) {
    lock.unlock();
    post([done = std::move(done)] { done(ReadResult{{}, 0, false}); });
    return;
  }
  pending_.reads.push_back(ReadCall{afterId, count, std::move(done)});
  countWork();
  const bool wake = writerIdle_;
  writerIdle_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
}

Stats Store::GetStats() const {
  constexpr auto r = std::memory_order_relaxed;
  return Stats{statMessages_.load(r), statBytes_.load(r),   statAppended_.load(r),
               statWritten_.load(r),  statRemoved_.load(r), statDropped_.load(r)};
}

std::chrono::nanoseconds Store::WriterCpuTime() const {
  timespec ts{};
  if (clock_gettime(writerClock_, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void Store::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stop_ && pending_.Empty()) {
      writerIdle_ = true;
      if (workCounted_) {  // what was given has been done and its results posted
        workCounted_ = false;
        async::WorkEnds();
      }
      // Drops not yet reported are reported when their minute is over, even if nothing
      // else happens by then.
      collectDrops();
      if (const auto due = nextDropRecord()) {
        if (wake_.wait_until(lock, *due) == std::cv_status::timeout) {
          lock.unlock();
          warnDrops();
          lock.lock();
        }
      } else {
        wake_.wait(lock);
      }
    }
    writerIdle_ = false;
    if (pending_.Empty()) break;  // stopping, and nothing left to write
    // At most one batch per batchDelay: what comes in meanwhile joins this one.
    const auto at = lastBatch_ ? *lastBatch_ + options_.batchDelay : Clock::now();
    if (!stop_ && Clock::now() < at) wake_.wait_until(lock, at, [this] { return stop_; });
    std::swap(pending_, working_);
    working_.upTo = nextId_ - 1;
    firstPendingId_ = nextId_;
    lock.unlock();
    lastBatch_ = Clock::now();
    writeBatch(working_);
    working_.Clear();
    warnDrops();
    lock.lock();
  }
}

void Store::writeBatch(Batch& batch) {
  if (failed_.load(std::memory_order_relaxed)) return;
  if (!batch.entries.empty() || !batch.removals.empty()) {
    // SQLite goes on writing a file that was removed (its descriptor is open): nothing
    // would reach the disk any more, and nothing would say so.
    if (const std::string gone = fileGone(); !gone.empty()) {
      failWith(batch, false, gone);
      return;
    }
    Counts counts;
    if (!commitBatch(batch, counts)) {
      db_->Rollback();
      failWith(batch, false);
      return;
    }
    messagesOnDisk_ = messagesOnDisk_ + counts.inserted - counts.deleted - counts.evicted;
    constexpr auto r = std::memory_order_relaxed;
    statMessages_.store(messagesOnDisk_, r);
    statBytes_.store(counts.usedBytes, r);
    statWritten_.fetch_add(counts.inserted, r);
    statRemoved_.fetch_add(counts.deleted, r);
    statDropped_.fetch_add(counts.evicted, r);
    dropsFull_.unreported += counts.evicted;
    warnDrops();  // before the commit is reported, which may be what someone waits for
    if (options_.onCommitted) {
      // The completion may run after the store is gone: it holds what it calls.
      post([fn = onCommitted_, upTo = batch.upTo] { (*fn)(upTo); });
    }
  }
  serveReads(batch);
}

// Evicts last, so that acknowledged messages make room first and fewer of the others are dropped.
// On false the caller must roll back.
bool Store::commitBatch(Batch& batch, Counts& counts) {
  if (!db_->Begin()) return false;
  for (const Entry& e : batch.entries) {
    if (e.removed) continue;
    const std::string_view topic(batch.bytes.data() + e.offset, e.topicSize);
    const std::string_view payload(batch.bytes.data() + e.offset + e.topicSize, e.payloadSize);
    if (!db_->Insert(e.id, topic, e.qos, payload)) return false;
    ++counts.inserted;
  }
  // Acknowledgements come mostly in order: runs of ids are deleted as ranges.
  auto& ids = batch.removals;
  std::sort(ids.begin(), ids.end());
  // Sorted ids 3, 4, 4, 5, 9 become the ranges 3 to 5 and 9 to 9; comparing with <= takes in
  // duplicates too.
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] <= ids[j] + 1) ++j;
    const int64_t n = db_->DeleteRange(ids[i], ids[j]);
    if (n < 0) return false;
    counts.deleted += static_cast<uint64_t>(n);
    i = j + 1;
  }
  return evictOverLimit(counts) && db_->Commit();
}

// Drops the oldest messages while the pages in use exceed maxBytes.
bool Store::evictOverLimit(Counts& counts) {
  if (!db_->UsedBytes(counts.usedBytes)) return false;
  uint64_t extra = 1;  // grows when deleting the estimate freed too few whole pages
  for (;;) {
    const uint64_t rows = messagesOnDisk_ + counts.inserted - counts.deleted - counts.evicted;
    if (counts.usedBytes <= options_.maxBytes || rows == 0) return true;
    // With 1,100,000 bytes in use, a limit of 1,000,000 and 1,000 rows, a row averages 1,100
    // bytes: 91 rows, rounded up, and 1 extra make 92. If that is not enough, the next round adds
    // 2, then 4.
    const uint64_t perRow = std::max<uint64_t>(1, counts.usedBytes / rows);
    const uint64_t over = counts.usedBytes - options_.maxBytes;
    const int64_t n = db_->DeleteOldest((over + perRow - 1) / perRow + extra);
    // Zero deleted rows end the loop as a success, or it might never finish; a negative number is
    // an error.
    if (n <= 0) return n == 0;
    counts.evicted += static_cast<uint64_t>(n);
    extra *= 2;
    if (!db_->UsedBytes(counts.usedBytes)) return false;
  }
}

void Store::serveReads(Batch& batch) {
  for (ReadCall& call : batch.reads) {
    if (closing_.load(std::memory_order_relaxed)) return;  // nobody waits for it any more
    ReadResult result;
    if (!db_->ReadAfter(call.afterId, call.count, result.messages)) {
      failWith(batch, true);
      return;
    }
    // A full result covers ids only up to its last message, a short one the whole batch. Asking
    // for 100 after id 40 and finding 3, with upTo at 60, gives 60; a count of 0 gives 40.
    result.scannedUpTo = result.messages.size() < call.count ? batch.upTo
                         : result.messages.empty()           ? call.afterId
                                                             : result.messages.back().id;
    post([done = std::move(call.done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }
  batch.reads.clear();
}

// Why the file that the store writes is no longer the one at its path, or empty. A stat
// of two paths: one a batch, at most one every batchDelay.
std::string Store::fileGone() const {
  if (IdOf(path_) == std::optional<FileId>(fileId_)) return {};
  std::error_code ec;
  if (!fs::is_directory(options_.dir, ec)) return "its directory was removed";
  if (!fs::exists(path_, ec)) return "its file was removed";
  return "its file was replaced";
}

// The messages that the open file still holds, but for `removed` (sorted), oldest first,
// at most maxPendingBytes of them (the newest): for when its path has gone, and with it
// everything that is in it. `dropped` counts the older ones left out.
std::vector<Message> Store::heldByRemovedFile(const std::vector<uint64_t>& removed,
                                              uint64_t& dropped) {
  std::deque<Message> held;
  std::size_t bytes = 0;
  std::vector<Message> chunk;
  for (uint64_t after = 0;;) {
    chunk.clear();
    if (!db_->ReadAfter(after, 256, chunk)) break;
    for (Message& m : chunk) {
      after = m.id;
      if (std::binary_search(removed.begin(), removed.end(), m.id)) continue;
      bytes += m.Bytes();
      held.push_back(std::move(m));
      while (bytes > options_.maxPendingBytes) {
        bytes -= held.front().Bytes();
        held.pop_front();
        ++dropped;
      }
    }
    if (chunk.size() < 256) break;
  }
  return {std::make_move_iterator(held.begin()), std::make_move_iterator(held.end())};
}

// A write or read failed: the store is given up for the life of the process. The
// messages not on disk go back to the caller, and when the file was removed those it
// held too; waiting reads get a failed result. `written`: the batch's messages were
// committed (a read failed after). `reason`: why, when SQLite does not know it.
void Store::failWith(Batch& batch, bool written, const std::string& reason) {
  std::vector<Message> unwritten;
  if (!reason.empty()) {
    std::vector<uint64_t> removed = batch.removals;
    {
      std::lock_guard lock(mu_);
      removed.insert(removed.end(), pending_.removals.begin(), pending_.removals.end());
    }
    std::sort(removed.begin(), removed.end());
    uint64_t dropped = 0;
    unwritten = heldByRemovedFile(removed, dropped);
    log::Errorf(
        "uplink store \"{}\" failed: {}; uplink messages are no longer kept on disk until the "
        "gateway restarts; the {} it held that were not yet acknowledged are kept in memory{}",
        path_, reason, unwritten.size(),
        dropped > 0 ? fmt::format(" ({} older ones dropped, beyond {})", dropped,
                                  LimitText(options_.maxPendingBytes))
                    : "");
  } else {
    log::Errorf(
        "uplink store \"{}\" failed: {}; uplink messages are no longer kept on disk until the "
        "gateway restarts",
        path_, db_->Error());
  }
  std::vector<ReadCall> reads = std::move(batch.reads);
  auto collect = [&unwritten](const Batch& b) {
    for (const Entry& e : b.entries) {
      if (e.removed) continue;
      unwritten.push_back(Message{e.id, b.bytes.substr(e.offset, e.topicSize),
                                  b.bytes.substr(e.offset + e.topicSize, e.payloadSize), e.qos});
    }
  };
  if (!written) collect(batch);
  {
    std::lock_guard lock(mu_);
    failed_.store(true, std::memory_order_relaxed);
    collect(pending_);
    for (ReadCall& call : pending_.reads) reads.push_back(std::move(call));
    pending_.Clear();
  }
  batch.Clear();
  if (options_.onFailure) {
    post([fn = onFailure_, unwritten = std::move(unwritten)]() mutable {
      (*fn)(std::move(unwritten));
    });
  }
  for (ReadCall& call : reads) {
    post([done = std::move(call.done)] { done(ReadResult{{}, 0, false}); });
  }
}

// Takes in what Append has dropped since the last look.
void Store::collectDrops() {
  const uint64_t total = droppedBehind_.load(std::memory_order_relaxed);
  // droppedBehind_ is a running total that is not reset here, so a drop counted meanwhile is not
  // lost: a total of 12 with 5 already taken in adds 7.
  dropsBehind_.unreported += total - behindCollected_;
  behindCollected_ = total;
}

std::optional<Clock::time_point> Store::nextDropRecord() const {
  std::optional<Clock::time_point> due;
  for (const DropReport* r : {&dropsFull_, &dropsBehind_}) {
    if (r->unreported == 0) continue;
    // A kind not yet recorded is due at once. With an interval of 60 s and last records at 10 s
    // and 30 s, the result is 70 s, the earlier of the two.
    const auto at = r->recorded ? r->lastRecord + options_.dropWarningInterval : Clock::now();
    if (!due || at < *due) due = at;
  }
  return due;
}

// One warning record per kind of drop at most every dropWarningInterval.
void Store::warnDrops() {
  collectDrops();
  const auto now = Clock::now();
  auto due = [&](const DropReport& r) {
    return r.unreported > 0 && (!r.recorded || now - r.lastRecord >= options_.dropWarningInterval);
  };
  if (due(dropsFull_)) {
    // The first count is this kind of drop since its last record, the second both kinds since
    // opening.
    log::Warningf("uplink store full ({}): {} oldest messages dropped, {} since it was opened",
                  LimitText(options_.maxBytes), dropsFull_.unreported,
                  statDropped_.load(std::memory_order_relaxed));
    dropsFull_ = {0, now, true};
  }
  if (due(dropsBehind_)) {
    log::Warningf(
        "uplink store: the disk cannot keep up; {} oldest messages waiting to be written were "
        "dropped ({} waiting at most), {} dropped since it was opened",
        dropsBehind_.unreported, LimitText(options_.maxPendingBytes),
        statDropped_.load(std::memory_order_relaxed));
    dropsBehind_ = {0, now, true};
  }
}

// Callers must not hold mu_, because without options_.post the completion runs at once on the
// calling thread. One handed over before closing_ was set may still run later.
void Store::post(std::function<void()> fn) {
  if (closing_.load(std::memory_order_relaxed)) return;
  if (options_.post) {
    options_.post(std::move(fn));
  } else {
    fn();
  }
}

}  // namespace ahu::store
