#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/config/config.h"
#include "tests/base/config/fixture.h"

namespace ahu::config {
namespace {

using namespace ahu::testing;

using ::testing::HasSubstr;

void SetMtime(const fs::path& path, timespec mtime) {
  timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec MtimeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Rewrites the file in place (same inode) and gives it a chosen modification time.
void Rewrite(const fs::path& path, std::string_view text, timespec mtime) {
  WriteFile(path, text);
  SetMtime(path, mtime);
}

class ReloadTest : public ConfigTest {
 protected:
  fs::path file() const { return work_ / "config.toml"; }
};

TEST_F(ReloadTest, ChangedSizeIsReadAgain) {
  WriteFile(file(), "[Nimbra]\nDeviceCode = \"one\"\n");
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "one");
  WriteFile(file(), "[Nimbra]\nDeviceCode = \"second\"\n");
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "second");
}

TEST_F(ReloadTest, SameSizeNewerTimeIsReadAgain) {
  WriteFile(file(), "[Nimbra]\nDeviceCode = \"aaa\"\n");
  timespec t = MtimeOf(file());
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "aaa");
  // Only the nanoseconds differ: coarse time stamps would miss this change.
  Rewrite(file(), "[Nimbra]\nDeviceCode = \"bbb\"\n", {t.tv_sec, (t.tv_nsec + 1) % 1000000000});
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "bbb");
}

TEST_F(ReloadTest, UnchangedStampIsNotParsedAgain) {
  WriteFile(file(), "[Nimbra]\nDeviceCode = \"aaa\"\n");
  timespec t = MtimeOf(file());
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "aaa");
  // Same inode, size and time: the tree in memory still answers.
  Rewrite(file(), "[Nimbra]\nDeviceCode = \"bbb\"\n", t);
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "aaa");
}

TEST_F(ReloadTest, ReplacedByRenameIsReadAgain) {
  WriteFile(file(), "[Nimbra]\nDeviceCode = \"aaa\"\n");
  timespec t = MtimeOf(file());
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "aaa");
  // What editors do: write a new file and move it over the old one.
  fs::path fresh = work_ / "config.toml.new";
  Rewrite(fresh, "[Nimbra]\nDeviceCode = \"bbb\"\n", t);
  fs::rename(fresh, file());
  EXPECT_EQ(GetString("Nimbra.DeviceCode"), "bbb");
}

TEST_F(ReloadTest, UnparsableFileIsOneCriticalRecordAndReadsEmpty) {
  Log();
  WriteFile(file(), "[Server\nRunMode = \"DEBUG\"\n");
  EXPECT_EQ(GetString("Server.RunMode"), "");
  EXPECT_EQ(GetInt("Server.Port"), 0);
  auto critical = Records("[CRIT]");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], HasSubstr("\"" + file().string() + "\""));
  EXPECT_THAT(critical[0], HasSubstr("expected ']'"));
  EXPECT_THAT(critical[0], HasSubstr("\nStack:\n"));
  EXPECT_TRUE(Records("[ERRO]").empty());

  // Mended on disk: read again at the next lookup.
  WriteFile(file(), "[Server]\nRunMode = \"DEBUG\"\n");
  EXPECT_EQ(GetString("Server.RunMode"), "DEBUG");
  EXPECT_EQ(Records("[CRIT]").size(), 1u);
}

// A configuration file is read by the same readers as any document: one whose aliases
// would expand to 10^9 values is refused like any file that cannot be parsed.
TEST_F(ReloadTest, FileWhoseAliasesExpandTooFarIsUnparsable) {
  Log();
  std::string text = "Server:\n  RunMode: DEBUG\nl0: &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string name = "l" + std::to_string(i), prev = "*l" + std::to_string(i - 1);
    text += name + ": &" + name + " [" + prev;
    for (int j = 1; j < 10; ++j) text += "," + prev;
    text += "]\n";
  }
  const fs::path yaml = work_ / "config.yaml";
  WriteFile(yaml, text);
  EXPECT_EQ(GetString("Server.RunMode"), "");
  auto critical = Records("[CRIT]");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], HasSubstr("cannot parse config file \"" + yaml.string() +
                                     "\": aliases expand the document too far"));
}

TEST_F(ReloadTest, LookupsFromManyThreadsWhileTheFileChanges) {
  WriteFile(file(), "A = 1\n");
  std::vector<std::thread> readers;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&bad] {
      for (int i = 0; i < 300; ++i) {
        int64_t a = GetInt("A");
        if (a < 1 || a > 100) bad = true;
      }
    });
  }
  for (int i = 2; i <= 100; ++i) {
    // Atomic replacement, so a reader never sees a half-written file.
    WriteFile(work_ / "next.toml", "A = " + std::to_string(i) + "\n");
    fs::rename(work_ / "next.toml", file());
  }
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(GetInt("A"), 100);
}

}  // namespace
}  // namespace ahu::config
