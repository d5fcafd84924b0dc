#include "nimbra-sdk/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "tests/base/log/journal_pipe.h"
#include "tests/support/log_capture.h"

namespace nimbra::logger {
namespace {

// Keeps each text as an element of its own. It takes no lock, so it suits the tests that trace
// from one thread.
class RecordingWriter : public Writer {
 public:
  void Printf(std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

// Collects every text that would go to standard output.
using StdoutCapture = ahu::testing::LogCapture;

TEST(SdkLogger, TraceDoesNothingWhenClosed) {
  auto writer = std::make_shared<RecordingWriter>();
  auto log = New(writer, Config{.Open = false});
  Tracef(log.get(), "{}", "abc");
  log->Trace(Context{}, "plain");
  EXPECT_TRUE(writer->texts.empty());
}

TEST(SdkLogger, TracePrefixesTheTagWhenOpen) {
  auto writer = std::make_shared<RecordingWriter>();
  auto log = New(writer, Config{.Open = true});
  // The argument has braces itself and must come out unchanged, not be read as a format again.
  Tracef(log.get(), "网关认证结果:{}", "{AccessAddr:h:1883}");
  Tracef(log.get(), "command message write timeout");
  EXPECT_THAT(writer->texts, ::testing::ElementsAre("[NIMBRA-SDK]网关认证结果:{AccessAddr:h:1883}",
                                                    "[NIMBRA-SDK]command message write timeout"));
}

// Whether `line` begins "\r\nYYYY/MM/DD HH:MM:SS " (a digit where kShape has a 0). By
// hand rather than with std::regex, which g++ 12 does not build warning-free with the
// sanitizers on.
constexpr std::string_view kShape = "\r\n0000/00/00 00:00:00 ";
// Checks the shape alone: month 99 would pass here. The size test comes first so that line[i]
// stays in range.
bool HasStamp(std::string_view line) {
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Splits "\r\nYYYY/MM/DD HH:MM:SS <rest>" and checks that the stamp lies in [before, after].
std::string afterStamp(const std::string& line, std::time_t before, std::time_t after) {
  // The empty result also fails the caller's comparison, as each expected text holds at least the
  // tag.
  if (!HasStamp(line)) {
    ADD_FAILURE() << "bad line: " << line;
    return {};
  }
  std::tm tm{};
  // Skips "\r\n" and leaves out the last space: 22 - 3 = 19 characters.
  strptime(line.substr(2, kShape.size() - 3).c_str(), "%Y/%m/%d %H:%M:%S", &tm);
  // Lets mktime find out whether daylight saving applies; with 0 the stamp would be an hour off in
  // summer. The stamp is read as local time.
  tm.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&tm);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  return line.substr(kShape.size());
}

TEST(SdkLogger, TheStdoutLineHasStampTagAndOneLineFeed) {
  struct Case {
    const char* message;
    const char* expected;  // what follows the stamp
  };
  // A line feed is added when the message does not end in one, so "two\n\n" keeps its two and the
  // empty message gets one.
  for (const Case c :
       {Case{"abc", "[NIMBRA-SDK]abc\n"},
        Case{"ends with a line feed\n", "[NIMBRA-SDK]ends with a line feed\n"},
        Case{"command message write timeout", "[NIMBRA-SDK]command message write timeout\n"},
        Case{"two\n\n", "[NIMBRA-SDK]two\n\n"}, Case{"", "[NIMBRA-SDK]\n"}}) {
    // A new capture for each case, so that writes[0] belongs to this message.
    StdoutCapture out;
    auto log = New(NewStdoutLineWriter(), Config{.Open = true});
    const std::time_t before = std::time(nullptr);
    log->Trace(Context{}, c.message);
    const std::time_t after = std::time(nullptr);
    const auto writes = out.Records();
    ASSERT_EQ(writes.size(), 1u) << c.message;
    EXPECT_EQ(afterStamp(writes[0], before, after), c.expected);
  }
}

// A debug log: on the journal's stream both lines of a record ("\r" and the stamped one)
// are debug lines; the text after the marks is the same.
TEST(SdkLogger, OnTheJournalEachLineIsADebugLine) {
  ahu::testing::JournalPipe pipe(ahu::testing::JournalStream::Stdout);
  auto log = New(NewStdoutLineWriter(), Config{.Open = true});
  const std::time_t before = std::time(nullptr);
  log->Trace(Context{}, "abc");
  const std::time_t after = std::time(nullptr);
  const std::string out = pipe.Finish();
  ASSERT_TRUE(out.starts_with("<7>\r\n<7>")) << out;
  EXPECT_EQ(afterStamp("\r\n" + out.substr(8), before, after), "[NIMBRA-SDK]abc\n");
}

TEST(SdkLogger, LinesFromManyThreadsStayWhole) {
  StdoutCapture out;
  auto log = New(NewStdoutLineWriter(), Config{.Open = true});
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Tracef(log.get(), "thread {} line {}", t, i);
    });
  // All threads must be done before the records are read, or some of the 4 * 50 lines could be
  // missing.
  for (auto& th : threads) th.join();
  const auto writes = out.Records();
  ASSERT_EQ(writes.size(), 200u);
  // Each write is one whole line, and every line came out once.
  std::multiset<std::string> lines, expected;
  for (const auto& w : writes) {
    EXPECT_TRUE(HasStamp(w)) << w;
    // substr throws when the start lies past the end, so a line that is too short is cut to
    // nothing and fails the comparison instead.
    lines.insert(w.substr(std::min(w.size(), kShape.size())));
  }
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      expected.insert("[NIMBRA-SDK]thread " + std::to_string(t) + " line " + std::to_string(i) +
                      "\n");
    }
  }
  // The order between threads is left open; a multiset still shows a lost, doubled or mixed line.
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace nimbra::logger
