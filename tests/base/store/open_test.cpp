// A store that cannot be used: Open says why, writes one error record, leaves what it
// found on disk as it was, and the caller goes on without it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "base/store/store.h"
#include "tests/base/store/support.h"
#include "tests/support/child.h"
#include "tests/support/log_capture.h"

namespace ahu::store {
namespace {

using namespace ahu::testing;

// Binary mode keeps the bytes unconverted. A file that cannot be opened gives an empty string, not
// an error.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Patches in place: opening with in and out together does not truncate, but fails when the file is
// absent, and only then does the second open create it. Bytes outside the written range stay as
// they were.
void WriteBytes(const fs::path& path, std::string_view bytes, std::streamoff at = 0) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(path, std::ios::binary | std::ios::out);
  out.seekp(at);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store file holding `count` messages, closed (its log checkpointed into it).
void MakeStore(const fs::path& dir, uint64_t count) {
  // Declared before the store, so it is destroyed after it. The store closes when this function
  // returns, and callers change modes or overwrite bytes only after that.
  Inbox inbox;
  auto opened = Store::Open(TestOptions(dir, inbox));
  ASSERT_TRUE(opened.store) << opened.error;
  for (uint64_t i = 1; i <= count; ++i) opened.store->Append("s", PayloadFor(i), 1);
}

// Uses a plain SQLite connection, so a case can change the file in ways that do not go through
// Store. The error text is read before the close, while the handle is still valid.
void Exec(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Holds only plain values and no store, so that a child process can send it to its parent as text.
struct Outcome {
  bool opened = false;
  std::string error;
  std::vector<std::string> errorRecords;
};

// The log capture starts before Open, so that records written while opening are caught. A store
// that did open is closed again on return; only the copied texts outlive the call.
Outcome TryOpen(const Options& options) {
  ahu::testing::LogCapture log;
  Outcome out;
  auto opened = Store::Open(options);
  out.opened = opened.store != nullptr;
  out.error = opened.error;
  for (auto& r : log.Records()) {
    if (r.find("[ERRO]") != std::string::npos) out.errorRecords.push_back(r);
  }
  return out;
}

// As TryOpen, in a child process running as the user "nobody" when this one is root.
Outcome TryOpenUnprivileged(const Options& options) {
  // Without root, permission bits already apply to this process, so no child is needed.
  if (::geteuid() != 0) return TryOpen(options);
  Child child([&](int fd) {
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      WriteAll(fd, "setuid failed");
      return;
    }
    const Outcome o = TryOpen(options);
    // opened flag, error, then each record, separated by NUL bytes.
    std::string text = std::string(o.opened ? "1" : "0") + '\0' + o.error + '\0';
    // A refusal with error "e" and one record "r" travels as 0, NUL, e, NUL, r, NUL. The NUL is
    // appended as a char, because a "\0" literal would append nothing.
    for (auto& r : o.errorRecords) text += r + '\0';
    WriteAll(fd, text);
  });
  const std::string text = child.Output();
  Outcome out;
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Each part ends at a NUL, and text after the last NUL is dropped. "setuid failed" contains no
  // NUL, so it gives no parts and is reported below as a failure.
  for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
    parts.push_back(text.substr(from, nul - from));
  }
  if (parts.size() < 2) {
    ADD_FAILURE() << "child: " << text;
    return out;
  }
  out.opened = parts[0] == "1";
  out.error = parts[1];
  // Parts 0 and 1 are the flag and the error; the rest are records, possibly none.
  out.errorRecords.assign(parts.begin() + 2, parts.end());
  return out;
}

// Gives a path to the user "nobody" (when the test runs as root), with `mode`.
void Own(const fs::path& path, fs::perms mode) {
  // Without root the files already belong to the user running the test, so setting the mode is
  // enough.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  fs::permissions(path, mode);
}

// One way for Open to fail. The setup may also change the options, as DiskFull does, but not their
// dir, which the test sets afterwards from the returned path.
struct Case {
  std::string name;
  // Prepares the scratch directory `root` and returns the store directory to open.
  std::function<fs::path(const fs::path& root, Options& options)> setup;
  bool unprivileged;   // permissions must count: not as root
  std::string reason;  // the beginning of Open's error
  bool fileKept;       // a file was there: it must be left as it was
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Mode 0555: names inside can be looked up, but nothing can be created. kOpenDir adds writing for
// the owner, giving 0755.
const fs::perms kReadOnlyDir = fs::perms::owner_read | fs::perms::owner_exec |
                               fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
const fs::perms kOpenDir = kReadOnlyDir | fs::perms::owner_write;

const std::vector<Case> kCases = {
    {"DirectoryNotWritable",
     [](const fs::path& root, Options&) {
       fs::create_directory(root / "dir");
       Own(root / "dir", kReadOnlyDir);
       return root / "dir";
     },
     true, "its directory cannot be written: Permission denied", false},
    {"DirectoryNotWritableWithTheFileInIt",
     // The file could be written, but not its write-ahead log beside it.
     [](const fs::path& root, Options&) {
       // The store is made first, while the directory is still writable; the permissions are taken
       // away afterwards.
       MakeStore(root / "dir", 3);
       Own(root / "dir" / "uplink.db", fs::perms::owner_read | fs::perms::owner_write);
       Own(root / "dir", kReadOnlyDir);
       return root / "dir";
     },
     true, "its directory cannot be written: Permission denied", true},
    {"FileNotReadable",
     [](const fs::path& root, Options&) {
       MakeStore(root / "dir", 3);
       Own(root / "dir", kOpenDir);
       Own(root / "dir" / "uplink.db", fs::perms::none);
       return root / "dir";
     },
     true, "unable to open database file: Permission denied", true},
    {"FileNotWritable",
     [](const fs::path& root, Options&) {
       MakeStore(root / "dir", 3);
       // The directory stays writable for its owner, so the refusal can only come from the mode of
       // the file.
       Own(root / "dir", kOpenDir);
       Own(root / "dir" / "uplink.db", fs::perms::owner_read | fs::perms::others_read);
       return root / "dir";
     },
     true, "the file cannot be written (read-only)", true},
    {"DirectoryCannotBeMade",
     [](const fs::path& root, Options&) {
       fs::create_directory(root / "parent");
       Own(root / "parent", kReadOnlyDir);
       return root / "parent" / "dir";
     },
     true, "cannot create its directory: Permission denied", false},
    {"NotADirectory",
     [](const fs::path& root, Options&) {
       // The reason in this case stops after the colon, so the system's own wording is not
       // checked.
       WriteBytes(root / "file", "text");
       return root / "file";
     },
     false, "cannot create its directory: ", false},
    {"NotADatabase",
     [](const fs::path& root, Options&) {
       fs::create_directory(root / "dir");
       std::string junk;
       // 400 times 32 bytes make 12,800, well beyond SQLite's 100-byte header. An empty file would
       // not do, since SQLite takes one for a new database.
       for (int i = 0; i < 400; ++i) junk += "not a database file, only text. ";
       WriteBytes(root / "dir" / "uplink.db", junk);
       return root / "dir";
     },
     false, "file is not a database", true},
    {"DamagedPages",
     [](const fs::path& root, Options&) {
       // The overwrite covers bytes 8,192 to 20,479. Page 1, with the header and the schema, stays
       // intact, so the file still looks like a database and the damage shows only further in.
       MakeStore(root / "dir", 3000);
       // Pages 3 to 5 of 4096 bytes overwritten: b-tree pages of the messages.
       WriteBytes(root / "dir" / "uplink.db", std::string(3 * 4096, 'Z'), 2 * 4096);
       return root / "dir";
     },
     false, "", true},  // SQLite or the check says it: see DamagedReason
    {"DiskFull",
     [](const fs::path& root, Options& options) {
       options.maxPageCount = 1;  // the table itself does not fit
       return root / "dir";
     },
     false, "database or disk is full", false},
    {"NewerVersion",
     [](const fs::path& root, Options&) {
       MakeStore(root / "dir", 3);
       // This changes the file too, but the test takes its "before" bytes after the setup, so
       // version 9 is part of what must be kept.
       Exec(root / "dir" / "uplink.db", "PRAGMA user_version=9");
       return root / "dir";
     },
     false, "the file was written by a newer version (9)", true},
};

class UnusableStore : public ::testing::TestWithParam<Case> {};

// Each case prepares a directory, opens it once and expects three things: no store, the expected
// reason, and a single error record repeating that reason. Where a file existed, its bytes are
// compared before and after.
TEST_P(UnusableStore, GivesItsReasonOnceAndLeavesTheFileAlone) {
  const Case& c = GetParam();
  TempDir scratch;
  fs::permissions(scratch.path(), kOpenDir);  // others may reach what is inside
  Inbox inbox;
  Options options = TestOptions(scratch.path(), inbox);
  const fs::path dir = c.setup(scratch.path(), options);
  // A failed ASSERT in a helper such as MakeStore returns only from that helper, so the test has
  // to stop itself here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  options.dir = dir.string();
  const fs::path file = dir / "uplink.db";
  const std::string before = c.fileKept ? FileBytes(file) : "";

  const Outcome out = c.unprivileged ? TryOpenUnprivileged(options) : TryOpen(options);

  EXPECT_FALSE(out.opened);
  // Which text appears depends on whether SQLite stumbles over the pages itself or the store's
  // check finds them, so either beginning is accepted.
  if (c.name == "DamagedPages") {
    EXPECT_TRUE(out.error.starts_with("the file is damaged (") ||
                out.error.starts_with("database disk image is malformed"))
        << out.error;
  } else {
    EXPECT_TRUE(out.error.starts_with(c.reason)) << out.error;
  }
  // Fatal, because the next check indexes the first record.
  ASSERT_EQ(out.errorRecords.size(), 1u);
  EXPECT_NE(out.errorRecords[0].find("[ERRO] uplink store \"" + file.string() +
                                     "\" cannot be used: " + out.error + "; going on without it"),
            std::string::npos)
      << out.errorRecords[0];
  if (c.fileKept) {
    EXPECT_EQ(FileBytes(file), before) << "the file was changed";
  }
}

// The case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableStore, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(StoreOpen, AFileInUseByAnotherStoreIsRefused) {
  TempDir scratch;
  Inbox inbox;
  // Stays open during the second attempt; its hold on the file is what causes the refusal.
  auto first = Store::Open(TestOptions(scratch.path(), inbox));
  ASSERT_TRUE(first.store) << first.error;
  const Outcome second = TryOpen(TestOptions(scratch.path(), inbox));
  EXPECT_FALSE(second.opened);
  EXPECT_EQ(second.error, "database is locked");
  EXPECT_EQ(second.errorRecords.size(), 1u);
  // The first goes on working.
  EXPECT_TRUE(first.store->Append("s", "x", 1).stored);
  EXPECT_EQ(ReadAll(*first.store, inbox).size(), 1u);
}

TEST(StoreOpen, AnAbsentDirectoryIsMade) {
  TempDir scratch;
  Inbox inbox;
  // Two missing levels, so creating just the last one would not be enough.
  const fs::path dir = scratch.path() / "a" / "b";
  auto opened = Store::Open(TestOptions(dir, inbox));
  ASSERT_TRUE(opened.store) << opened.error;
  EXPECT_TRUE(fs::is_regular_file(dir / "uplink.db"));
  EXPECT_EQ(opened.store->Path(), (dir / "uplink.db").string());
  // An empty store reports 0 as its largest id, and the first message therefore gets 1.
  EXPECT_EQ(opened.store->LastIdAtOpen(), 0u);
  EXPECT_EQ(opened.store->Append("s", "x", 1).id, 1u);
}

TEST(StoreOpen, AFileSizeLimitFailsTheStoreLikeAFullDisk) {
  // Writes beyond RLIMIT_FSIZE fail with EFBIG, in a child so that the limit does not
  // reach this process's other files.
  TempDir scratch;
  Child child([&](int fd) {
    // By default this signal ends the process. Ignored, it lets the write return an error that the
    // store can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // 262,144 bytes, as both the soft and the hard limit. It applies to each file separately, not
    // to their sum.
    const rlimit limit{256 << 10, 256 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ahu::testing::LogCapture log;
    Inbox inbox;
    Options options = TestOptions(scratch.path(), inbox);
    bool failed = false;
    options.onFailure = [&](std::vector<Message>) { failed = true; };
    auto opened = Store::Open(options);
    if (!opened.store) {
      WriteAll(fd, "open: " + opened.error);
      return;
    }
    for (uint64_t i = 1; i <= 20'000 && !failed; ++i) {
      opened.store->Append("s", PayloadFor(i), 1);
      // Every 50 messages the inbox gets up to 2 ms, so a failure can end the loop long before
      // 20,000 appends.
      if (i % 50 == 0) inbox.RunUntil([&] { return failed; }, 2ms);
    }
    // The failure may arrive only after the last append, so it gets up to 2 s more.
    inbox.RunUntil([&] { return failed; }, 2s);
    // Written before the records, because the parent expects the output to begin with this word;
    // an "open: " message fails that check as well.
    WriteAll(fd, failed ? "failed\n" : "not failed\n");
    for (auto& r : log.Records()) {
      // Only the first line of a record is passed on, which keeps the output at one line per
      // record.
      if (r.find("[ERRO]") != std::string::npos) WriteAll(fd, r.substr(0, r.find('\n')) + "\n");
    }
  });
  const std::string out = child.Output();
  EXPECT_TRUE(out.starts_with("failed\n")) << out;
  EXPECT_NE(out.find("\" failed: disk I/O error; "), std::string::npos) << out;
}

}  // namespace
}  // namespace ahu::store
