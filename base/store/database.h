#pragma once
// The store's SQLite file: one table of uplink messages keyed by their id, which is the
// order they were written in. Every call is blocking disk work, made by one thread at a
// time (the store's writer thread; Open may run on another one before).
//
// The file is kept in WAL mode with synchronous=NORMAL: a commit is one append to the
// write-ahead log, without an fsync; a process killed at any moment loses nothing that
// was committed, and the file is never left corrupt. (A power cut may lose the last
// commits since the previous checkpoint, which does fsync, but still corrupts nothing.)
// The file is locked for this process alone (locking_mode=EXCLUSIVE): a second gateway
// pointed at the same directory cannot open it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/store/message.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ahu::store {

class Database {
 public:
  struct OpenResult {
    std::unique_ptr<Database> db;
    std::string error;     // why it cannot be used, when db is null
    bool damaged = false;  // then: the file is no database, or a damaged one
  };
  // Opens the file, creating it if absent, and checks it (quick_check). `maxPageCount`
  // limits its size as a full disk would (0: no limit of its own).
  static OpenResult Open(const std::string& path, uint32_t maxPageCount = 0);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A transaction around the writes of one batch. After a failed call, Rollback.
  bool Begin();
  bool Commit();
  void Rollback();

  bool Insert(uint64_t id, std::string_view topic, uint8_t qos, std::string_view payload);
  // Deletes the messages first..last; the number deleted, or -1 on failure.
  int64_t DeleteRange(uint64_t first, uint64_t last);
  // Deletes the `count` oldest messages; the number deleted, or -1 on failure.
  int64_t DeleteOldest(uint64_t count);
  // Appends to `out` at most `limit` messages with ids above `afterId`, oldest first.
  bool ReadAfter(uint64_t afterId, std::size_t limit, std::vector<Message>& out);

  // Bytes of the pages that hold data (the file may be larger: free pages are reused).
  bool UsedBytes(uint64_t& bytes);
  bool Count(uint64_t& count);
  bool MaxId(uint64_t& id);

  // The reason of the last failure: SQLite's text, with the system's when it has one.
  const std::string& Error() const { return error_; }
  // Whether a failure so far said that the file is damaged or no database at all.
  bool Damaged() const { return damaged_; }

 private:
  Database() = default;
  bool exec(const char* sql);
  bool prepare(const char* sql, sqlite3_stmt*& stmt);
  bool pragmaInt(const char* sql, int64_t& value);
  bool stepInt(sqlite3_stmt* stmt, int64_t& value);
  bool fail();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* deleteRange_ = nullptr;
  sqlite3_stmt* deleteOldest_ = nullptr;
  sqlite3_stmt* readAfter_ = nullptr;
  sqlite3_stmt* pageCount_ = nullptr;
  sqlite3_stmt* freelistCount_ = nullptr;
  int64_t pageSize_ = 0;
  std::string error_;
  bool damaged_ = false;
};

}  // namespace ahu::store
