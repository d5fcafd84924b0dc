// The allow-list file (Server.AllowIds): its format, read from tables of lines and
// identifiers, and the file read again when it changes.
#include "server/allow_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/printable_id.h"
#include "tests/support/log_capture.h"

namespace ahu::server {
namespace {

TEST(AllowList, LinesAllowExactlyTheirIdentifiersOrWhatBeginsAsTheyDo) {
  const std::string file =
      "# the units of site 3\n"
      "AHU-0001\n"
      "AHU-0002\r\n"     // a CR before the LF ends the line
      "\n"               // empty lines are skipped
      "site-7/*\n"       // every identifier that begins "site-7/"
      "\\x01\\x02id\n"   // control bytes, as the log prints them
      "back\\\\slash\n"  // a backslash
      "a*b\n"            // a star inside is itself
      "star\\*\n"        // and one at the end, escaped
      "\\x23hash\n"      // an identifier that begins with #
      " blank \n"        // blanks are bytes like any other
      "\\x41\\x61\n";    // hex digits in either case: "Aa"
  AllowList list;
  ASSERT_FALSE(AllowList::Parse(file, list));
  EXPECT_EQ(list.Identifiers(), 9u);
  EXPECT_EQ(list.Patterns(), 1u);
  const struct {
    std::string id;
    bool allowed;
  } cases[] = {
      {"AHU-0001", true},
      {"AHU-0002", true},
      {"AHU-0002\r", false},
      {"ahu-0001", false},  // letter case counts
      {"AHU-000", false},
      {"AHU-00011", false},
      {"site-7/", true},
      {"site-7/unit-12", true},
      {"site-7", false},
      {std::string("\x01\x02id"), true},
      {"back\\slash", true},
      {"a*b", true},
      {"axb", false},
      {"star*", true},
      {"starry", false},
      {"#hash", true},
      {"# the units of site 3", false},
      {" blank ", true},
      {"blank", false},
      {"Aa", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Allows(c.id), c.allowed) << PrintableId(c.id);
}

TEST(AllowList, AnIdentifierAsTheLogPrintsItIsALineThatAllowsIt) {
  const std::string ids[] = {"AHU-1", std::string("\x00\x1F\x7F", 3), "a\\x41", "x*y",
                             "\xE6\x9C\xBA\xE7\xBB\x84"};  // UTF-8 passes as it is
  for (const std::string& id : ids) {
    AllowList list;
    ASSERT_FALSE(AllowList::Parse(PrintableId(id) + "\n", list)) << PrintableId(id);
    EXPECT_TRUE(list.Allows(id)) << PrintableId(id);
    EXPECT_EQ(list.Identifiers(), 1u);
  }
}

TEST(AllowList, ABadLineIsNamed) {
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {"ok\n\\q\n", "line 2: an escape other than \\xHH, \\\\ or \\*"},
      {"\\x4\n", "line 1: an escape other than"},
      {"\\xZZ\n", "line 1: an escape other than"},
      {"ok\nok\nends\\", "line 3: a \\ at the end of the line"},
  };
  for (const auto& c : cases) {
    AllowList list;
    const Error err = AllowList::Parse(c.file, list);
    ASSERT_TRUE(err) << c.file;
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
  }
}

class AllowListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ahu-allow-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the file as an editor that saves to a new file and renames it does.
  void Write(const std::string& text) {
    const auto staged = dir_ / "ids.new";
    std::ofstream(staged, std::ios::binary) << text;
    std::filesystem::rename(staged, Path());
  }
  std::filesystem::path Path() const { return dir_ / "ids"; }

  std::filesystem::path dir_;
  testing::LogCapture logs;
};

TEST_F(AllowListFileTest, AFileThatCannotBeUsedIsAnErrorAtTheStart) {
  AllowListFile missing(Path(), std::chrono::seconds(1));
  const Error none = missing.Load();
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Text(), "Server.AllowIds: " + Path().string() + " cannot be read");
  Write("ok\n\\q\n");
  AllowListFile bad(Path(), std::chrono::seconds(1));
  const Error err = bad.Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Server.AllowIds: " + Path().string() +
                            ", line 2: an escape other than \\xHH, \\\\ or \\*");
  EXPECT_FALSE(bad.Allows("ok"));
}

TEST_F(AllowListFileTest, ReadAgainWhenItChangesAndKeptWhenItBreaks) {
  Write("A\nB\n");
  AllowListFile file(Path(), std::chrono::seconds(1));
  ASSERT_FALSE(file.Load());
  int changes = 0;
  std::size_t lastSize = 0;
  file.OnChange([&](const AllowList& list) {
    ++changes;
    lastSize = list.Identifiers();
  });
  EXPECT_TRUE(file.Allows("A") && file.Allows("B") && !file.Allows("C"));

  const struct {
    const char* step;
    std::string text;  // "": the file removed
    int changes;       // reloads that took a list, so far
    bool a, c;         // allowed afterwards
    std::size_t errors;
  } steps[] = {
      {"unchanged", "A\nB\n", 0, true, false, 0},
      {"B goes, C comes", "A\nC\n", 1, true, true, 0},
      {"looked at again without a change", "A\nC\n", 1, true, true, 0},
      {"a bad line: the list stays", "C\n\\q\n", 1, true, true, 1},
      {"still bad: logged once", "C\n\\q\n", 1, true, true, 1},
      {"removed: the list stays", "", 1, true, true, 2},
      {"back, without A", "C\n", 2, false, true, 2},
  };
  for (const auto& s : steps) {
    const bool unchanged = std::string_view(s.step).starts_with("unchanged") ||
                           std::string_view(s.step).starts_with("looked") ||
                           std::string_view(s.step).starts_with("still");
    if (!unchanged) {
      if (s.text.empty()) {
        std::filesystem::remove(Path());
      } else {
        Write(s.text);
      }
    }
    file.CheckNow();
    EXPECT_EQ(changes, s.changes) << s.step;
    EXPECT_EQ(file.Allows("A"), s.a) << s.step;
    EXPECT_EQ(file.Allows("C"), s.c) << s.step;
    EXPECT_EQ(logs.Count("[ERRO] Server.AllowIds: "), s.errors) << s.step << "\n" << logs.Text();
  }
  EXPECT_EQ(lastSize, 1u);
}

}  // namespace
}  // namespace ahu::server
