// kill -9, again and again: a child process appends under load (20,000 messages a second)
// and removes what it has "forwarded", and is killed at a random moment, also while it
// opens the store or reads what is left. After each kill the file passes
// integrity_check, and every message that the child saw committed, and did not set out
// to remove, is there, whole and in order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/store/store.h"
#include "tests/base/store/support.h"
#include "tests/support/child.h"

namespace ahu::store {
namespace {

using namespace ahu::testing;

// What the child tells, one line each:
//   E text   something is wrong (the test fails)
//   S n      it found n messages left from before, in order and whole
//   R id     it is about to remove every message up to id
//   D id     that removal is committed
//   C id     every message up to id is committed
void AppendUnderLoad(const fs::path& dir, int fd) {
  Inbox inbox;
  Options options = TestOptions(dir, inbox);
  uint64_t committed = 0;
  options.onCommitted = [&](uint64_t upTo) {
    committed = upTo;
    WriteAll(fd, "C " + std::to_string(upTo) + "\n");
  };
  auto opened = Store::Open(options);
  if (!opened.store) return WriteAll(fd, "E open: " + opened.error + "\n");
  Store& store = *opened.store;

  std::vector<uint64_t> ids;
  for (uint64_t after = 0;;) {
    std::optional<ReadResult> read;
    store.Read(after, 500, [&](ReadResult r) { read = std::move(r); });
    if (!inbox.RunUntil([&] { return read.has_value(); }) || !read->ok) {
      return WriteAll(fd, "E read failed\n");
    }
    for (const Message& m : read->messages) {
      if (m.id <= after || m.payload != PayloadFor(m.id) || m.topic != "s") {
        return WriteAll(fd, "E message " + std::to_string(m.id) + " out of order or changed\n");
      }
      after = m.id;
      ids.push_back(m.id);
    }
    if (read->messages.size() < 500) break;
  }
  WriteAll(fd, "S " + std::to_string(ids.size()) + "\n");

  // The older half has been "forwarded and acknowledged".
  uint64_t removedUpTo = 0;
  if (!ids.empty()) {
    removedUpTo = ids[ids.size() / 2];
    WriteAll(fd, "R " + std::to_string(removedUpTo) + "\n");
    for (uint64_t id : ids) {
      if (id <= removedUpTo) store.Remove(id);
    }
  }
  // Ids go on from the largest in the file, so each payload can carry its own id.
  uint64_t next = store.LastIdAtOpen() + 1;
  const uint64_t firstAfterRemoval = next;
  bool removalReported = removedUpTo == 0;
  const auto start = std::chrono::steady_clock::now();
  for (int tick = 0; std::chrono::steady_clock::now() - start < 20s; ++tick) {
    // 20 a millisecond.
    std::this_thread::sleep_until(start + tick * 1ms);
    for (int i = 0; i < 20; ++i, ++next) {
      if (store.Append("s", PayloadFor(next), 1).id != next) {
        return WriteAll(fd, "E ids do not go on from the file's largest\n");
      }
    }
    inbox.RunPending();
    // The removals went into the batch before the first message appended after them.
    if (!removalReported && committed >= firstAfterRemoval) {
      WriteAll(fd, "D " + std::to_string(removedUpTo) + "\n");
      removalReported = true;
    }
  }
  WriteAll(fd, "E not killed within 20 s\n");
}

struct Told {
  uint64_t committed = 0;  // C: the largest
  uint64_t removing = 0;   // R: the largest
  uint64_t removed = 0;    // D: the largest
  bool startedAppending = false;
  std::string errors;
};

void Parse(const std::string& out, Told& told) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof()) break;  // the last line, cut by the kill
    const char kind = line.empty() ? ' ' : line[0];
    const uint64_t n = line.size() > 2 ? std::strtoull(line.c_str() + 2, nullptr, 10) : 0;
    switch (kind) {
      case 'C':
        told.committed = std::max(told.committed, n);
        break;
      case 'R':
        told.removing = std::max(told.removing, n);
        break;
      case 'D':
        told.removed = std::max(told.removed, n);
        break;
      case 'S':
        told.startedAppending = true;
        break;
      default:
        told.errors += line + "\n";
    }
  }
}

struct FileState {
  std::string integrity;
  uint64_t count = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  bool contiguous = true;
  bool whole = true;
};

// Reads the file as the killed child left it, without checkpointing its log on close,
// so that the next child finds the log to recover.
FileState Inspect(const fs::path& file) {
  FileState state;
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    state.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return state;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    state.integrity += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "SELECT id, topic, payload FROM uplink ORDER BY id", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    const std::string topic(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    const std::string payload(static_cast<const char*>(sqlite3_column_blob(stmt, 2)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)));
    if (state.count == 0) state.first = id;
    if (state.count > 0 && id != state.last + 1) state.contiguous = false;
    if (topic != "s" || payload != PayloadFor(id)) state.whole = false;
    state.last = id;
    ++state.count;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return state;
}

TEST(StoreCrash, KillNineAtAnyMomentLosesNothingCommittedAndNeverCorrupts) {
  TempDir dir;
  std::mt19937 rng(20240611);
  // Every other kill comes within the first milliseconds: while the child opens the
  // store (recovering the log the last one left) or reads what is left.
  std::uniform_int_distribution<int> early(0, 6);
  std::uniform_int_distribution<int> late(20, 400);
  Told told;
  int killedBeforeAppending = 0;
  const int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child([&](int fd) { AppendUnderLoad(dir.path(), fd); });
    const auto killAt = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(round % 2 ? early(rng) : late(rng));
    std::string out;
    for (auto now = std::chrono::steady_clock::now(); now < killAt;
         now = std::chrono::steady_clock::now()) {
      child.ReadSome(out,
                     std::chrono::duration_cast<std::chrono::milliseconds>(killAt - now) + 1ms);
    }
    child.Kill();
    while (child.ReadSome(out, 1s)) {
    }
    Told round_told;
    Parse(out, round_told);
    ASSERT_EQ(round_told.errors, "");
    if (!round_told.startedAppending) ++killedBeforeAppending;
    told.committed = std::max(told.committed, round_told.committed);
    told.removing = std::max(told.removing, round_told.removing);
    told.removed = std::max(told.removed, round_told.removed);

    const FileState state = Inspect(dir.path() / "uplink.db");
    ASSERT_EQ(state.integrity, "ok");
    EXPECT_TRUE(state.contiguous);
    EXPECT_TRUE(state.whole);
    // Everything committed and not set out to be removed is there...
    if (told.committed > told.removing) {
      ASSERT_GT(state.count, 0u);
      EXPECT_LE(state.first, told.removing + 1);
      EXPECT_GE(state.last, told.committed);
    }
    // ...and nothing whose removal was committed.
    if (state.count > 0) {
      EXPECT_GT(state.first, told.removed);
    }
  }
  EXPECT_GT(told.committed, 1000u) << "the children hardly wrote anything";
  EXPECT_GT(told.removed, 0u) << "no removal was ever committed";
  // Seen in the test's output: how many kills fell on opening or reading.
  std::printf("killed before appending in %d of %d rounds; %llu committed in all\n",
              killedBeforeAppending, rounds, static_cast<unsigned long long>(told.committed));

  // The store itself opens what is left and reads it in order.
  Inbox inbox;
  auto opened = Store::Open(TestOptions(dir.path(), inbox));
  ASSERT_TRUE(opened.store) << opened.error;
  const auto all = ReadAll(*opened.store, inbox);
  opened.store.reset();
  const FileState state = Inspect(dir.path() / "uplink.db");
  EXPECT_EQ(all.size(), state.count);
}

}  // namespace
}  // namespace ahu::store
