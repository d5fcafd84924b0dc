#include "base/store/database.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace ahu::store {
namespace {

constexpr int64_t kSchemaVersion = 1;
// The write-ahead log is checkpointed into the file at about this size (SQLite's
// default) and cut back to it afterwards, so it does not keep the size of its largest burst.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=4194304";

}  // namespace

Database::OpenResult Database::Open(const std::string& path, uint32_t maxPageCount) {
  std::unique_ptr<Database> d(new Database);
  // The connection is only ever used by one thread at a time: no mutex of SQLite's own.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &d->db_, flags, nullptr) != SQLITE_OK) {
    d->fail();
    return {nullptr, d->error_, d->damaged_};
  }
  sqlite3_extended_result_codes(d->db_, 1);
  // A file that may not be written is opened read-only without an error.
  if (sqlite3_db_readonly(d->db_, "main") == 1) {
    return {nullptr, "the file cannot be written (read-only)"};
  }
  // Exclusive locking before the first access: WAL without a shared-memory file, and the
  // lock is kept, so no other process uses the file while this one has it open.
  int64_t pageSize = 0;
  int64_t version = 0;
  bool ok = d->exec("PRAGMA locking_mode=EXCLUSIVE");
  if (ok) {
    sqlite3_stmt* mode = nullptr;
    ok = d->prepare("PRAGMA journal_mode=WAL", mode);
    if (ok && sqlite3_step(mode) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
      if (!text || std::strcmp(text, "wal") != 0) {
        d->error_ = std::string("the file cannot be put in WAL mode (journal mode ") +
                    (text ? text : "none") + ")";
        ok = false;
      }
    } else if (ok) {
      ok = d->fail();
    }
    sqlite3_finalize(mode);
  }
  ok = ok && d->exec("PRAGMA synchronous=NORMAL") && d->exec(kJournalSizeLimit);
  if (ok && maxPageCount > 0) {
    ok = d->exec(("PRAGMA max_page_count=" + std::to_string(maxPageCount)).c_str());
  }
  ok = ok && d->exec("BEGIN EXCLUSIVE") && d->exec("COMMIT");  // takes the lock now
  if (ok) {
    // "ok", or one line per fault found (after a line naming the database).
    sqlite3_stmt* check = nullptr;
    ok = d->prepare("PRAGMA quick_check", check);
    std::string fault;
    int rc = SQLITE_DONE;
    while (ok && fault.empty() && (rc = sqlite3_step(check)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      const std::string line = text ? text : "";
      if (!line.starts_with("***")) fault = line;
    }
    if (ok && fault.empty() && rc != SQLITE_DONE) ok = d->fail();
    sqlite3_finalize(check);
    if (ok && fault != "ok") {
      d->error_ = "the file is damaged (" + fault + ")";
      d->damaged_ = true;
      ok = false;
    }
  }
  ok = ok && d->pragmaInt("PRAGMA user_version", version);
  if (ok && version > kSchemaVersion) {
    d->error_ = "the file was written by a newer version (" + std::to_string(version) + ")";
    ok = false;
  }
  ok = ok &&
       d->exec(
           "CREATE TABLE IF NOT EXISTS uplink("
           "id INTEGER PRIMARY KEY, topic TEXT NOT NULL, qos INTEGER NOT NULL, "
           "payload BLOB NOT NULL)") &&
       d->exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) &&
       d->pragmaInt("PRAGMA page_size", pageSize);
  ok = ok &&
       d->prepare("INSERT INTO uplink(id, topic, qos, payload) VALUES(?, ?, ?, ?)", d->insert_);
  ok = ok && d->prepare("DELETE FROM uplink WHERE id BETWEEN ? AND ?", d->deleteRange_);
  ok =
      ok && d->prepare("DELETE FROM uplink WHERE id IN (SELECT id FROM uplink ORDER BY id LIMIT ?)",
                       d->deleteOldest_);
  ok = ok &&
       d->prepare("SELECT id, topic, qos, payload FROM uplink WHERE id > ? ORDER BY id LIMIT ?",
                  d->readAfter_);
  ok = ok && d->prepare("PRAGMA page_count", d->pageCount_) &&
       d->prepare("PRAGMA freelist_count", d->freelistCount_);
  if (!ok) return {nullptr, d->error_, d->damaged_};
  d->pageSize_ = pageSize;
  return {std::move(d), ""};
}

Database::~Database() {
  for (sqlite3_stmt* s :
       {insert_, deleteRange_, deleteOldest_, readAfter_, pageCount_, freelistCount_}) {
    sqlite3_finalize(s);
  }
  // Closing checkpoints the log into the file and removes it; not into a damaged file,
  // which is kept as it was found, its log beside it.
  if (damaged_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
}

bool Database::Begin() { return exec("BEGIN"); }
bool Database::Commit() { return exec("COMMIT"); }
void Database::Rollback() {
  // After some errors SQLite has already rolled back; then there is no transaction.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Database::Insert(uint64_t id, std::string_view topic, uint8_t qos, std::string_view payload) {
  sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(id));
  sqlite3_bind_text(insert_, 2, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
  sqlite3_bind_int(insert_, 3, qos);
  // A blob of no bytes is bound as a blob, not as NULL.
  sqlite3_bind_blob(insert_, 4, payload.empty() ? "" : payload.data(),
                    static_cast<int>(payload.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  return rc == SQLITE_DONE || fail();
}

int64_t Database::DeleteRange(uint64_t first, uint64_t last) {
  sqlite3_bind_int64(deleteRange_, 1, static_cast<sqlite3_int64>(first));
  sqlite3_bind_int64(deleteRange_, 2, static_cast<sqlite3_int64>(last));
  const int rc = sqlite3_step(deleteRange_);
  sqlite3_reset(deleteRange_);
  if (rc != SQLITE_DONE) {
    fail();
    return -1;
  }
  return sqlite3_changes64(db_);
}

int64_t Database::DeleteOldest(uint64_t count) {
  sqlite3_bind_int64(deleteOldest_, 1, static_cast<sqlite3_int64>(count));
  const int rc = sqlite3_step(deleteOldest_);
  sqlite3_reset(deleteOldest_);
  if (rc != SQLITE_DONE) {
    fail();
    return -1;
  }
  return sqlite3_changes64(db_);
}

bool Database::ReadAfter(uint64_t afterId, std::size_t limit, std::vector<Message>& out) {
  sqlite3_bind_int64(readAfter_, 1, static_cast<sqlite3_int64>(afterId));
  sqlite3_bind_int64(readAfter_, 2, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(readAfter_)) == SQLITE_ROW) {
    Message& m = out.emplace_back();
    m.id = static_cast<uint64_t>(sqlite3_column_int64(readAfter_, 0));
    const auto* topic = reinterpret_cast<const char*>(sqlite3_column_text(readAfter_, 1));
    m.topic.assign(topic ? topic : "",
                   static_cast<std::size_t>(sqlite3_column_bytes(readAfter_, 1)));
    m.qos = static_cast<uint8_t>(sqlite3_column_int(readAfter_, 2));
    const auto* payload = static_cast<const char*>(sqlite3_column_blob(readAfter_, 3));
    m.payload.assign(payload ? payload : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(readAfter_, 3)));
  }
  sqlite3_reset(readAfter_);
  return rc == SQLITE_DONE || fail();
}

bool Database::UsedBytes(uint64_t& bytes) {
  int64_t pages = 0;
  int64_t free = 0;
  if (!stepInt(pageCount_, pages) || !stepInt(freelistCount_, free)) return false;
  bytes = static_cast<uint64_t>((pages - free) * pageSize_);
  return true;
}

bool Database::Count(uint64_t& count) {
  int64_t n = 0;
  if (!pragmaInt("SELECT count(*) FROM uplink", n)) return false;
  count = static_cast<uint64_t>(n);
  return true;
}

bool Database::MaxId(uint64_t& id) {
  int64_t n = 0;
  if (!pragmaInt("SELECT coalesce(max(id), 0) FROM uplink", n)) return false;
  id = static_cast<uint64_t>(n);
  return true;
}

bool Database::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail();
}

bool Database::prepare(const char* sql, sqlite3_stmt*& stmt) {
  return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK ||
         fail();
}

// One integer from a pragma or a query.
bool Database::pragmaInt(const char* sql, int64_t& value) {
  sqlite3_stmt* stmt = nullptr;
  if (!prepare(sql, stmt)) return false;
  const bool ok = stepInt(stmt, value);
  sqlite3_finalize(stmt);
  return ok;
}

bool Database::stepInt(sqlite3_stmt* stmt, int64_t& value) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  return rc == SQLITE_ROW || fail();
}

// Records the reason of the failure just reported by SQLite; always false.
bool Database::fail() {
  error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
  // The system's reason, where the failure was the system's (its errno is kept otherwise
  // too, from an earlier call, and would mislead).
  const int code = db_ ? sqlite3_errcode(db_) & 0xff : 0;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) damaged_ = true;
  if (code == SQLITE_CANTOPEN || code == SQLITE_IOERR || code == SQLITE_FULL) {
    if (const int sys = sqlite3_system_errno(db_); sys != 0) {
      error_ += ": ";
      error_ += std::strerror(sys);
    }
  }
  return false;
}

}  // namespace ahu::store
