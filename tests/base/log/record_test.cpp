/*
 * Tests how a log record is built: timestamp, tag, colour, message and, for errors and critical
 * records, a numbered stack listing. The formatting functions are called directly with fixed
 * times, which needs the time zone held at UTC. The tests of whole records go through the log and
 * read the result from LogCapture. For the stack tests, the functions in stackprobe act as known
 * callers whose names must appear in the listing, and StackLines cuts that listing out of the
 * record.
 */
#include "base/log/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "tests/support/log_capture.h"

// Callers with external linkage, so that their names are in the dynamic symbol table.
namespace stackprobe {
// Without noinline this could merge into the test body, and the listing would then start at
// another function's name.
[[gnu::noinline]] void ReportError() {
  ahu::log::Errorf("failure {}", 1);
  __asm__ volatile("" ::: "memory");  // keeps this frame: no tail call
}
[[gnu::noinline]] void ReportCritical() {
  ahu::log::Criticalf("failure {}", 2);
  __asm__ volatile("" ::: "memory");
}
// Two records from one call site, whose frames no other test has listed before. The
// count is not known to the compiler, so the loop keeps its one call.
volatile int twice = 2;
[[gnu::noinline]] void ReportTwiceFromOneSite() {
  for (int i = 0; i < twice; ++i) ahu::log::Errorf("again");
  __asm__ volatile("" ::: "memory");
}
[[gnu::noinline]] void ReportFromThread(int records) {
  for (int i = 0; i < records; ++i) ahu::log::Errorf("from a thread");
  __asm__ volatile("" ::: "memory");
}
}  // namespace stackprobe

namespace ahu::log {
namespace {

// Fixes the local time zone to UTC for the duration of a test.
class UtcZone {
 public:
  UtcZone() {
    // Copied into a string, since the setenv below may invalidate the pointer from getenv. The
    // optional keeps an unset TZ apart from an empty one, so that the destructor can restore
    // either.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again. Environment and time zone belong to the whole process, so
    // no other thread should be using them while a UtcZone is made or destroyed.
    tzset();
  }
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TimestampTest, LocalTimeWithMilliseconds) {
  UtcZone utc;
  // Nanoseconds are cut to milliseconds, not rounded: 123456789 gives .123, and 999999999 below
  // gives .999 instead of moving to the next second.
  EXPECT_EQ(Timestamp({1715000000, 123456789}), "2024-05-06 12:53:20.123");
  EXPECT_EQ(Timestamp({0, 999999999}), "1970-01-01 00:00:00.999");
  // 951782400 is midnight at the start of 29 February 2000, and 86399 seconds more reach the last
  // second of that leap day. The 7 ms are padded to 007.
  EXPECT_EQ(Timestamp({951782400 + 86399, 7000000}), "2000-02-29 23:59:59.007");
}

struct TagRow {
  Level level;
  const char* tag;
  int color;
};

TEST(FormatRecordTest, TagsAndColours) {
  UtcZone utc;
  const std::vector<TagRow> table = {
      {Level::Debug, "DEBU", 33},   {Level::Info, "INFO", 32},  {Level::Notice, "NOTI", 36},
      {Level::Warning, "WARN", 35}, {Level::Error, "ERRO", 31}, {Level::Critical, "CRIT", 91},
  };
  const timespec at{1715000000, 5000000};
  for (const auto& row : table) {
    EXPECT_EQ(FormatRecord(row.level, "msg", at, false, ""),
              std::string("2024-05-06 12:53:20.005 [") + row.tag + "] msg \n");
    // The colour wraps the tag and its brackets only; the reset comes before the message.
    EXPECT_EQ(FormatRecord(row.level, "msg", at, true, ""), "2024-05-06 12:53:20.005 \x1b[" +
                                                                std::to_string(row.color) + "m[" +
                                                                row.tag + "]\x1b[0m msg \n");
  }
}

TEST(FormatRecordTest, UntaggedRecordAndStackPlacement) {
  UtcZone utc;
  const timespec at{1715000000, 0};
  // Colour is switched on here, but without a tag there is nothing to colour.
  EXPECT_EQ(FormatRecord(std::nullopt, "server started", at, true, ""),
            "2024-05-06 12:53:20.000 server started \n");
  // The stack goes between the message and the closing blank and newline, so a record ends in "
  // \n" with or without one.
  EXPECT_EQ(FormatRecord(Level::Error, "boom", at, false, "1. f()\n2. main"),
            "2024-05-06 12:53:20.000 [ERRO] boom\nStack:\n1. f()\n2. main \n");
  // An empty message leaves two blanks: the one after the tag and the closing one.
  EXPECT_EQ(FormatRecord(Level::Info, "", at, false, ""), "2024-05-06 12:53:20.000 [INFO]  \n");
}

TEST(WriteTest, RecordsThroughTheLogHaveTheFormat) {
  testing::LogCapture capture;
  Infof("port {} ready", 9000);
  Printf("plain {}", "line");
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_TRUE(testing::StartsWithTimestamp(r)) << r;
  EXPECT_EQ(records[0].substr(testing::kTimestampSize), " [INFO] port 9000 ready \n");
  EXPECT_EQ(records[1].substr(testing::kTimestampSize), " plain line \n");
}

TEST(WriteTest, TimestampIsTheCurrentTime) {
  testing::LogCapture capture;
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  Infof("now");
  clock_gettime(CLOCK_REALTIME, &after);
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  // The stamp has a fixed width with the largest unit first, so comparing text compares times. Cut
  // to milliseconds, all three stamps may be equal, hence the checks allow equality.
  std::string stamp = records[0].substr(0, testing::kTimestampSize);
  // Compared as text: both ends formatted the same way bracket the record's time.
  EXPECT_LE(Timestamp(before), stamp);
  EXPECT_GE(Timestamp(after), stamp);
}

// The stack listing's lines between "Stack:" and the closing " \n".
std::vector<std::string> StackLines(const std::string& record) {
  auto start = record.find("\nStack:\n");
  if (start == std::string::npos) return {};
  // The marker is 8 characters long and the closing " \n" takes 2. For "x\nStack:\n1. f \n" the
  // size is 15 and start is 1, which leaves 15 - 1 - 8 - 2 = 4 characters: "1. f".
  std::string body = record.substr(start + 8, record.size() - start - 8 - 2);
  std::vector<std::string> lines;
  size_t pos = 0;
  // With <= an empty last line is still listed, and an empty body gives one empty line. After the
  // last line pos is one past the size, which ends the loop.
  while (pos <= body.size()) {
    auto end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    lines.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(WriteTest, ErrorAndCriticalRecordsCarryANumberedStack) {
  testing::LogCapture capture;
  stackprobe::ReportError();
  stackprobe::ReportCritical();
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_TRUE(record.ends_with(" \n"));
    auto lines = StackLines(record);
    // Ends the test before lines[0] is read from an empty listing.
    ASSERT_GE(lines.size(), 2u) << record;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(std::to_string(i + 1) + ". ")) << lines[i];
      EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr("ahu::log::StackListing")));
      EXPECT_THAT(lines[i], ::testing::Not(::testing::HasSubstr("ahu::log::Write(")));
    }
    // The listing starts at the caller of the log, by its demangled name.
    EXPECT_THAT(lines[0], ::testing::HasSubstr("stackprobe::Report"));
  }
}

// Each return address is resolved once and kept: the listing of a record whose frames
// were all seen before is the same, line for line, as the first one.
TEST(WriteTest, ListingIsTheSameWhenItsFramesAreKnown) {
  testing::LogCapture capture;
  stackprobe::ReportTwiceFromOneSite();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  const auto first = StackLines(records[0]);
  // Two records without any stack would compare equal too, so a real listing is demanded first.
  ASSERT_GE(first.size(), 2u) << records[0];
  EXPECT_THAT(first[0], ::testing::HasSubstr("stackprobe::ReportTwiceFromOneSite"));
  EXPECT_EQ(StackLines(records[1]), first);
}

// Threads listing the same new frames at once all print the same listing.
TEST(WriteTest, ThreadsListingAtOnceGetTheSameListing) {
  testing::LogCapture capture;
  constexpr int kThreads = 8, kRecords = 20;
  std::vector<std::thread> threads;
  // Every thread starts in the same function from the same statement, so the frames below the log
  // call are the same in all of them and the listings can be compared whole.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(stackprobe::ReportFromThread, kRecords);
  for (auto& t : threads) t.join();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
  // Records arrive in no fixed order, so any of them can serve as the model; the first is taken.
  const auto expected = StackLines(records[0]);
  ASSERT_GE(expected.size(), 2u) << records[0];
  EXPECT_THAT(expected[0], ::testing::HasSubstr("stackprobe::ReportFromThread"));
  for (const auto& record : records) EXPECT_EQ(StackLines(record), expected) << record;
}

TEST(WriteTest, LowerLevelsCarryNoStack) {
  testing::LogCapture capture;
  Debugf("d");
  Infof("i");
  Noticef("n");
  Warningf("w");
  Printf("p");
  for (const auto& record : capture.Records()) {
    EXPECT_EQ(record.find("Stack:"), std::string::npos) << record;
    // The first newline is also the last character, so the record is a single line.
    EXPECT_EQ(record.find('\n'), record.size() - 1) << record;
  }
}

TEST(HexTest, TwoUpperCaseDigitsPerByte) {
  struct Row {
    std::vector<uint8_t> bytes;
    const char* hex;
  };
  // No bytes at all give two blanks, not an empty string. Leading zeros stay: 0x0a becomes "0A".
  const std::vector<Row> table = {
      {{}, "  "},
      {{0x00}, "00"},
      {{0x02, 0x03, 0x00, 0x00, 0x00, 0x54, 0x44, 0x06}, "0203000000544406"},
      {{0xab, 0xcd, 0xef, 0x0a}, "ABCDEF0A"},
      {{0xff}, "FF"},
  };
  for (const auto& row : table) EXPECT_EQ(Hex(row.bytes), row.hex);
}

// A null pointer stands for an unset variable, which is not the same as an empty one.
struct ColorRow {
  bool tty;
  const char* noColor;
  const char* term;
  bool expected;
};

TEST(ColorTest, OnlyOnATerminalWithoutNoColorAndNotDumb) {
  // An empty noColor value turns colour off just as "1" does. An unset term does not, and only the
  // lower-case "dumb" counts, so "DUMB" keeps colour.
  const std::vector<ColorRow> table = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {true, nullptr, "DUMB", true},
      {false, nullptr, "xterm", false},
      {true, "1", "xterm", false},
      {true, "", "xterm", false},
      {true, nullptr, "dumb", false},
      {false, "1", "dumb", false},
  };
  for (const auto& row : table) {
    // Null pointers are replaced in the failure message, since a null char pointer must not be
    // streamed.
    EXPECT_EQ(ShouldColor(row.tty, row.noColor, row.term), row.expected)
        << row.tty << " " << (row.noColor ? row.noColor : "(unset)") << " "
        << (row.term ? row.term : "(unset)");
  }
}

}  // namespace
}  // namespace ahu::log
