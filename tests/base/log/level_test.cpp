/*
 * Tests the log's level setting: which names select a level, what a rejected name leaves behind,
 * and which records get through at each setting. The level belongs to the whole process, so the
 * fixture puts it back to Debug after each of its tests. Records are read back through LogCapture,
 * which has to exist before the log calls it is meant to see. The default level is checked in a
 * child process, because here another test may already have set one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/record.h"
#include "tests/support/log_capture.h"

namespace ahu::log {
namespace {

class LevelTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLevel(Level::Debug); }
};

struct Named {
  const char* text;
  Level level;
};

TEST_F(LevelTest, EveryNameOfTheTableInAnyLetterCase) {
  const std::vector<Named> table = {
      {"ALL", Level::Debug},         {"DEV", Level::Debug},       {"DEVELOP", Level::Debug},
      {"DEBU", Level::Debug},        {"DEBUG", Level::Debug},     {"debug", Level::Debug},
      {"Debug", Level::Debug},       {"INFO", Level::Info},       {"info", Level::Info},
      {"NOTI", Level::Notice},       {"NOTICE", Level::Notice},   {"Notice", Level::Notice},
      {"WARN", Level::Warning},      {"WARNING", Level::Warning}, {"PROD", Level::Warning},
      {"PRODUCT", Level::Warning},   {"prod", Level::Warning},    {"ERRO", Level::Error},
      {"ERROR", Level::Error},       {"eRrOr", Level::Error},     {"CRIT", Level::Critical},
      {"CRITICAL", Level::Critical},
  };
  for (const auto& row : table) {
    // Starts from a level where the checks below would fail, so that a call without effect shows.
    // For "INFO" the level starts at Critical, where Info is disabled; for "CRIT" it starts at
    // Debug, where Error is still enabled.
    SetLevel(row.level == Level::Critical ? Level::Debug : Level::Critical);
    EXPECT_FALSE(SetLevelString(row.text)) << row.text;
    EXPECT_EQ(ParseLevel(row.text), row.level) << row.text;
    EXPECT_TRUE(Enabled(row.level)) << row.text;
    // Debug has no level below it. For the others, subtracting one relies on the enumerators
    // having consecutive values.
    if (row.level != Level::Debug) {
      EXPECT_FALSE(Enabled(static_cast<Level>(static_cast<int>(row.level) - 1))) << row.text;
    }
  }
}

TEST_F(LevelTest, OtherTextIsRejectedWithItsExactValueAndTheLevelStays) {
  // Blanks and newlines are not trimmed, and a mere beginning of a name such as "ERR" does not
  // count. The last entry is "INFO" plus a NUL byte, which a comparison of C strings would accept.
  const std::vector<std::string> rejected = {
      "", " debug", "debug ", "DEBUGX", "TRACE", "warn\n", "ERR", std::string("INFO\0", 5),
  };
  for (const auto& text : rejected) {
    SetLevel(Level::Notice);
    ahu::Error err = SetLevelString(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), "invalid level string: " + text);
    EXPECT_FALSE(ParseLevel(text));
    EXPECT_FALSE(Enabled(Level::Info));
    EXPECT_TRUE(Enabled(Level::Notice));
  }
}

// Which tags reach the output at each setting, plus the untagged record.
std::vector<std::string> WrittenAt(Level setting) {
  SetLevel(setting);
  testing::LogCapture capture;
  Debugf("d");
  Infof("i");
  Noticef("n");
  Warningf("w");
  Errorf("e");
  Criticalf("c");
  Printf("plain");
  std::vector<std::string> tags;
  for (const auto& record : capture.Records()) {
    // The timestamp holds no '[', so the first one opens the tag and the four characters after it
    // name the level. This needs uncoloured records: in a coloured one the escape sequence brings
    // a '[' of its own.
    auto open = record.find('[');
    tags.push_back(open == std::string::npos ? "plain" : record.substr(open + 1, 4));
  }
  return tags;
}

TEST_F(LevelTest, RecordsWrittenAtEachSetting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(WrittenAt(Level::Debug), (V{"DEBU", "INFO", "NOTI", "WARN", "ERRO", "CRIT", "plain"}));
  EXPECT_EQ(WrittenAt(Level::Info), (V{"INFO", "NOTI", "WARN", "ERRO", "CRIT", "plain"}));
  EXPECT_EQ(WrittenAt(Level::Notice), (V{"NOTI", "WARN", "ERRO", "CRIT", "plain"}));
  EXPECT_EQ(WrittenAt(Level::Warning), (V{"WARN", "ERRO", "CRIT", "plain"}));
  EXPECT_EQ(WrittenAt(Level::Error), (V{"ERRO", "CRIT", "plain"}));
  EXPECT_EQ(WrittenAt(Level::Critical), (V{"CRIT", "plain"}));
}

TEST_F(LevelTest, WriteItselfDropsDisabledLevels) {
  SetLevel(Level::Warning);
  testing::LogCapture capture;
  // Calls Write without the helpers such as Infof, so the level has to be checked in Write too.
  Write(Level::Info, "dropped");
  Write(Level::Warning, "kept");
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("kept"), std::string::npos);
}

}  // namespace
}  // namespace ahu::log

namespace ahu::log {
namespace {

// A fresh process (the "threadsafe" style re-runs the binary), so nothing has set a level.
TEST(LevelDefaultTest, EveryLevelIsWrittenUntilALevelIsSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports its answer through its exit code, and _Exit leaves without running exit
  // handlers.
  EXPECT_EXIT(std::_Exit(Enabled(Level::Debug) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ahu::log
