#pragma once
// The on-disk store of uplink messages: a first-in first-out queue that survives a
// restart and a kill. A message is appended when it is published and removed once the
// broker has acknowledged it; what the store holds at start-up goes out first.
//
// Threads. Append, Remove, Read and the counters may be called from any thread: they
// take one lock, for as long as it takes to copy the message's bytes. The disk work runs
// on a writer thread of the store's own, which commits what was appended and removed
// since its previous batch in one transaction, at most one batch every `batchDelay`,
// and then serves the reads. Results (a read, a commit, a failure) are handed to `post`,
// which runs them on the caller's thread (asio::post to its executor, say).
//
// Ids are given by Append, one more than the one before, in the order of the calls; they
// go on from the largest id in the file after a restart.
//
// Removal before commit: a message removed before the writer has taken its batch is
// never written at all; one removed while its batch is being written is deleted in the
// next batch. A removed message comes back only if the process dies before the batch
// holding its removal is committed (at-least-once delivery: duplicates after a crash).
//
// Size: `maxBytes` bounds the pages in use on disk. When a batch would go beyond it, the
// oldest messages are dropped, counted, with a warning record at most once every
// `dropWarningInterval`. Messages waiting for the writer in memory are bounded too
// (`maxPendingBytes`, for a disk that stalls): beyond it the oldest of them are dropped
// in the same way, never written.
//
// Damage. A file that is no database, or a damaged one, is moved aside at Open, with the
// files SQLite keeps beside it, as "uplink.db.damaged-<UTC time>" (never deleted: kept
// for inspection; what it held is not sent), with an error record, and a new file is
// started in its place.
//
// Failure. Open returns the reason when the store cannot be used (a directory or file
// that may not be written, a full disk, a file in use by another process, one written by
// a newer version, a damaged file that cannot be moved aside) and writes an error
// record; the caller then goes on without a store. A write that fails later (the disk
// filled up) writes an error record, ends the store's use for the life of the process,
// and hands the messages that were not written to `onFailure`; from then on Append
// stores nothing. What was committed stays in the file for the next start. So does a
// file whose path has gone (its directory removed while the gateway runs), which every
// batch looks for before it writes: then the messages that the file still holds (and
// that were not removed) go to `onFailure` too, oldest first, at most maxPendingBytes of
// them.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/store/message.h"

namespace ahu::store {

class Database;

// The file in the store's directory.
inline constexpr std::string_view kFileName = "uplink.db";

// Which file a path names.
struct FileId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};

struct Options {
  std::string dir;  // created if absent; the file is `dir`/uplink.db
  uint64_t maxBytes = uint64_t{1024} << 20;
  uint64_t maxPendingBytes = uint64_t{256} << 20;
  std::chrono::microseconds batchDelay{2'000};
  std::chrono::milliseconds dropWarningInterval{60'000};
  // Runs a completion on the caller's thread (empty: completions run on the writer
  // thread, for tools that want no executor).
  std::function<void(std::function<void()>)> post;
  // After each commit: every message with an id up to this one is on disk (or removed).
  std::function<void(uint64_t committedUpTo)> onCommitted;
  // After a failed write: the messages that were appended and are not on disk (and when
  // the file was removed, those it held), in order.
  std::function<void(std::vector<Message> unwritten)> onFailure;
  // Tests: the file may not grow beyond this many pages, as on a full disk (0: no limit).
  uint32_t maxPageCount = 0;
};

struct Stats {
  uint64_t messages = 0;  // on disk, at the last commit
  uint64_t bytes = 0;     // on disk: pages in use, at the last commit
  uint64_t appended = 0;  // since the store was opened, as every counter below
  uint64_t written = 0;   // committed to disk
  uint64_t removed = 0;   // acknowledged: deleted from disk, or never written
  uint64_t dropped = 0;   // dropped, oldest first, because the store was full
};

class Store {
 public:
  struct Opened {
    std::unique_ptr<Store> store;  // null when the store cannot be used
    std::string error;             // then why (the error record says it too)
  };
  // Blocking disk work (it checks the file): call it before the event loop runs, or from
  // a thread that may block.
  static Opened Open(Options options);

  // Commits what was appended and removed, then stops the writer. Reads not yet served
  // are dropped; nothing is posted once the destructor has begun.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  struct Appended {
    uint64_t id = 0;
    bool stored = false;  // false once the store has failed: the message is not kept
  };
  Appended Append(std::string_view topic, std::string_view payload, uint8_t qos);
  // Removes a message (acknowledged). Unknown or already removed ids are ignored.
  void Remove(uint64_t id);
  // Reads at most `count` messages with ids above `afterId`, oldest first, after
  // everything appended and removed before this call has been committed; `done` gets the
  // result through `post`.
  void Read(uint64_t afterId, std::size_t count, std::function<void(ReadResult)> done);

  Stats GetStats() const;
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }
  // The largest id in the file when it was opened (0 if it held nothing): the messages up
  // to it are what is left from before.
  uint64_t LastIdAtOpen() const { return lastIdAtOpen_; }
  const std::string& Path() const { return path_; }
  // CPU time used by the writer thread so far.
  std::chrono::nanoseconds WriterCpuTime() const;

 private:
  struct Entry {
    uint64_t id;
    std::size_t offset;  // topic, then payload, in Batch::bytes
    uint32_t topicSize;
    uint32_t payloadSize;
    uint8_t qos;
    bool removed;  // acknowledged or dropped before it was written
  };
  struct ReadCall {
    uint64_t afterId;
    std::size_t count;
    std::function<void(ReadResult)> done;
  };
  struct Batch {
    std::string bytes;
    std::vector<Entry> entries;  // by id
    std::vector<uint64_t> removals;
    std::vector<ReadCall> reads;
    std::size_t liveBytes = 0;    // of the entries not removed
    std::size_t droppedUpTo = 0;  // entries before this one are removed (dropOldestPending)
    uint64_t upTo = 0;  // set when the writer takes it: ids up to this one are in it or before
    bool Empty() const { return entries.empty() && removals.empty() && reads.empty(); }
    void Clear();
  };
  struct Counts {
    uint64_t inserted = 0;
    uint64_t deleted = 0;
    uint64_t evicted = 0;
    uint64_t usedBytes = 0;
  };
  struct DropReport {
    uint64_t unreported = 0;
    std::chrono::steady_clock::time_point lastRecord{};
    bool recorded = false;
  };

  Store(Options options, std::unique_ptr<Database> db, std::string path);
  std::string fileGone() const;
  std::vector<Message> heldByRemovedFile(const std::vector<uint64_t>& removed, uint64_t& dropped);
  // Under mu_.
  void dropOldestPending();
  void compactPending();
  void countWork();  // under mu_: work for the writer was given
  // Writer thread.
  void writerLoop();
  void writeBatch(Batch& batch);
  bool commitBatch(Batch& batch, Counts& counts);
  bool evictOverLimit(Counts& counts);
  void serveReads(Batch& batch);
  void failWith(Batch& batch, bool written, const std::string& reason = {});
  void collectDrops();
  std::optional<std::chrono::steady_clock::time_point> nextDropRecord() const;
  void warnDrops();
  void post(std::function<void()> fn);

  Options options_;
  std::unique_ptr<Database> db_;  // the writer thread's, once Open has returned
  std::string path_;
  FileId fileId_;  // of the file at path_ when it was opened
  uint64_t lastIdAtOpen_ = 0;
  std::shared_ptr<const std::function<void(uint64_t)>> onCommitted_;
  std::shared_ptr<const std::function<void(std::vector<Message>)>> onFailure_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Under mu_.
  Batch pending_;  // what Append, Remove and Read add to
  uint64_t nextId_ = 1;
  uint64_t firstPendingId_ = 1;  // ids from here on are in pending_
  bool writerIdle_ = false;      // the writer waits for work: wake it
  bool workCounted_ = false;     // the writer's work is counted in async::WorkUnderWay
  bool stop_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> droppedBehind_{0};  // by dropOldestPending, since the start

  // Writer thread only.
  Batch working_;
  uint64_t messagesOnDisk_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastBatch_;
  DropReport dropsFull_;
  DropReport dropsBehind_;
  uint64_t behindCollected_ = 0;  // of droppedBehind_, what dropsBehind_ has taken in

  std::atomic<uint64_t> statMessages_{0}, statBytes_{0}, statAppended_{0}, statWritten_{0},
      statRemoved_{0}, statDropped_{0};

  std::thread writer_;  // started once everything above is ready
  clockid_t writerClock_{};
};

}  // namespace ahu::store
