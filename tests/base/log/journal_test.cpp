// The journal's stream: JOURNAL_STREAM matched against standard output, and each line of
// a record marked with its priority there, and only there, with the record's bytes after
// the marks unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-daemon.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "tests/base/log/journal_pipe.h"
#include "tests/support/log_capture.h"

namespace ahu::log {
namespace {

using testing::JournalPipe;
using testing::JournalStream;

TEST(IsJournalStream, TheVariableMustNameTheDescriptorsFile) {
  struct Case {
    const char* variable;
    bool matches;
  };
  // The descriptor's file: device 2049, inode 123456.
  const Case cases[] = {
      {"2049:123456", true},   {"2049:123457", false},  // another file
      {"2050:123456", false},                           // another device
      {"123456:2049", false},  {"2049:", false},         {":123456", false},
      {"2049123456", false},   {"2049:123456:7", false}, {"2049:123456\n", false},
      {" 2049:123456", false}, {"0x801:123456", false},  {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJournalStream(c.variable, 2049, 123456), c.matches)
        << (c.variable ? c.variable : "(absent)");
  }
  EXPECT_TRUE(IsJournalStream("18446744073709551615:18446744073709551615", UINT64_MAX, UINT64_MAX));
}

// The marks are sd-daemon's: journald reads them so.
TEST(Priority, IsSdDaemonsNumbering) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Debug, SD_DEBUG},     {Level::Info, SD_INFO}, {Level::Notice, SD_NOTICE},
      {Level::Warning, SD_WARNING}, {Level::Error, SD_ERR}, {Level::Critical, SD_CRIT},
  };
  for (const auto& [level, mark] : cases) {
    std::string prefixed;
    AppendPrefixedLines("x", PriorityOf(level), prefixed);
    EXPECT_EQ(prefixed, std::string(mark) + "x") << mark;
  }
}

TEST(AppendPrefixedLines, EveryLineMarked) {
  struct Case {
    const char* name;
    std::string text;
    Priority priority;
    std::string prefixed;
  };
  const Case cases[] = {
      {"one record", "2024-05-06 07:08:09.123 [INFO] up \n", Priority::Info,
       "<6>2024-05-06 07:08:09.123 [INFO] up \n"},
      {"a record with its stack", "t [ERRO] lost\nStack:\n1. f\n2. g \n", Priority::Error,
       "<3>t [ERRO] lost\n<3>Stack:\n<3>1. f\n<3>2. g \n"},
      {"the cloud link's line", "\r\n2024/05/06 07:08:09 [NIMBRA-SDK]abc\n", Priority::Debug,
       "<7>\r\n<7>2024/05/06 07:08:09 [NIMBRA-SDK]abc\n"},
      {"empty lines", "\n\n", Priority::Notice, "<5>\n<5>\n"},
      {"a last piece without a line feed", "a\nb", Priority::Warning, "<4>a\n<4>b"},
      {"nothing", "", Priority::Critical, ""},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    AppendPrefixedLines(c.text, c.priority, out);
    EXPECT_EQ(out, "kept:" + c.prefixed) << c.name;
  }
}

// Removes a "<N>" mark from the start of every line; the marks found, in order.
std::string Unmarked(const std::string& text, std::vector<char>& marks) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (line.size() >= 3 && line[0] == '<' && line[2] == '>') {
      marks.push_back(line[1]);
      line.erase(0, 3);
    }
    out += line;
    at = end;
  }
  return out;
}

// A record of each kind written to a pipe that JOURNAL_STREAM names, or does not.
TEST(Journal, MarksAppearExactlyWhenTheVariableNamesStandardOutput) {
  struct Case {
    JournalStream stream;
    bool marked;
  };
  const Case cases[] = {
      {JournalStream::Stdout, true},       {JournalStream::OtherInode, false},
      {JournalStream::OtherDevice, false}, {JournalStream::Absent, false},
      {JournalStream::Garbage, false},
  };
  SetLevel(Level::Debug);
  for (const Case& c : cases) {
    JournalPipe pipe(c.stream);
    EXPECT_EQ(OnJournal(), c.marked);
    Debugf("d");
    Infof("i");
    Noticef("n");
    Warningf("w");
    Errorf("e");  // with its stack listing: several lines
    Criticalf("c");
    Printf("plain");
    WriteStdout("payload:{}\n");
    WriteStdout("\r\n2024/05/06 07:08:09 [NIMBRA-SDK]abc\n", Priority::Debug);
    const std::string out = pipe.Finish();

    std::vector<char> marks;
    const std::string bare = Unmarked(out, marks);
    if (!c.marked) {
      EXPECT_TRUE(marks.empty()) << out;
      continue;
    }
    // Every line marked, with its record's priority; the bytes after the marks are the
    // records as they are written anywhere else.
    size_t lines = 0;
    for (const char ch : out) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(marks.size(), lines) << out;
    size_t at = 0;
    for (const std::string tag : {"[DEBU] d \n", "[INFO] i \n", "[NOTI] n \n", "[WARN] w \n",
                                  "[ERRO] e\nStack:\n", "[CRIT] c\nStack:\n", " plain \n",
                                  "payload:{}\n", "\r\n2024/05/06 07:08:09 [NIMBRA-SDK]abc\n"}) {
      const size_t found = bare.find(tag, at);
      ASSERT_NE(found, std::string::npos) << tag << " in\n" << bare;
      at = found + tag.size();
    }
    ASSERT_GE(marks.size(), 4u);
    EXPECT_EQ(std::string(marks.begin(), marks.begin() + 4), "7654");
    // The error record's lines are all "<3>", the critical's "<2>", then the plain record
    // "<5>", the payload line "<6>" and the cloud link's two "<7>".
    std::string rest(marks.begin() + 4, marks.end());
    const size_t errors = rest.find_first_not_of('3');
    ASSERT_NE(errors, std::string::npos);
    EXPECT_GE(errors, 3u) << rest;  // message, "Stack:", at least one frame
    rest.erase(0, errors);
    const size_t criticals = rest.find_first_not_of('2');
    EXPECT_GE(criticals, 3u) << rest;
    EXPECT_EQ(rest.substr(criticals), "5677");
  }
}

// The sink of the tests takes records as they are, never marked.
TEST(Journal, ATestSinkGetsUnmarkedRecords) {
  JournalPipe pipe(JournalStream::Stdout);
  {
    testing::LogCapture capture;
    Warningf("w");
    ASSERT_EQ(capture.Records().size(), 1u);
    EXPECT_TRUE(testing::StartsWithTimestamp(capture.Records()[0]));
  }
  EXPECT_EQ(pipe.Finish(), "");
}

}  // namespace
}  // namespace ahu::log
