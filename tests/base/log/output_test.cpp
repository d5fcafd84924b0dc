/*
 * Checks what reaches standard output when many threads log at once, and that WriteStdout passes
 * text on unchanged. StdoutPipe collects the output, and Finish returns it once the writers are
 * done. Each record carries its thread, its index and a filler that can be computed again from
 * those two, so the reader can tell lost, mixed or reordered text without any shared bookkeeping.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "tests/base/log/stdout_pipe.h"
#include "tests/support/log_capture.h"

namespace ahu::log {
namespace {

// Some records exceed the pipe's atomic write size, so they need several writes.
std::string Filler(int thread, int index) {
  // Index 10 gives 20000 characters, index 9 gives 63, and index 43 gives 301 % 300 = 1. The same
  // call later yields the expected text.
  size_t size = (index % 10 == 0) ? 20000 : static_cast<size_t>(index * 7 % 300);
  return std::string(size, static_cast<char>('a' + thread));
}

struct Line {
  bool ok = false;
  int thread = -1, index = -1;
  std::string filler;
};

// "<timestamp> [INFO] t<thread> n<index> <filler> ", the tag possibly coloured.
Line ParseLine(std::string_view line) {
  Line out;
  if (!testing::StartsWithTimestamp(line)) return out;
  std::string_view rest = line.substr(testing::kTimestampSize);
  for (std::string_view tag : {" [INFO] ", " \x1b[32m[INFO]\x1b[0m "}) {
    if (rest.starts_with(tag)) {
      rest.remove_prefix(tag.size());
      break;
    }
  }
  int consumed = 0;
  std::string copy(rest);
  // %n stores how many characters were read but does not add to sscanf's result, so 2 means that
  // both numbers were found.
  if (std::sscanf(copy.c_str(), "t%d n%d%n", &out.thread, &out.index, &consumed) != 2) return out;
  auto at = static_cast<size_t>(consumed);
  if (copy.size() < at + 2 || copy[at] != ' ' || !copy.ends_with(' ')) return out;
  // Leaves out the blank before the filler and the one closing the record. For "t1 n3 bbb " at is
  // 5 and the size 10, so three characters are taken from position 6.
  out.filler = copy.substr(at + 1, copy.size() - at - 2);
  out.ok = true;
  return out;
}

TEST(OutputTest, ConcurrentRecordsArriveWholeAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  SetLevel(Level::Debug);
  testing::StdoutPipe pipe;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // Some records exceed the pipe's atomic write size, so they need several writes.
        Infof("t{} n{} {}", t, i, Filler(t, i));
        // Happens at i = 0, 25, ..., 125, six times a thread. The count checked at the end needs
        // kRecords to be a multiple of 25.
        if (i % 25 == 0) WriteStdout("payload: t" + std::to_string(t) + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = pipe.Finish();

  std::map<int, int> next;
  int payloads = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("payload: t")) {
      ++payloads;
      continue;
    }
    Line parsed = ParseLine(line);
    ASSERT_TRUE(parsed.ok) << line.substr(0, 120);
    // A new map entry starts at 0, so each thread's first record must have index 0. Order between
    // threads is left open.
    EXPECT_EQ(parsed.index, next[parsed.thread]) << "thread " << parsed.thread;
    next[parsed.thread] = parsed.index + 1;
    EXPECT_EQ(parsed.filler, Filler(parsed.thread, parsed.index));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
  EXPECT_EQ(payloads, kThreads * (kRecords / 25));
}

TEST(OutputTest, WriteStdoutWritesTheTextUnchanged) {
  testing::StdoutPipe pipe;
  // More than the 65536 bytes a Linux pipe holds by default, and without a final newline, which
  // must not be added.
  std::string text = "payload: {\"a\":1}\n" + std::string(70000, 'x');
  WriteStdout(text);
  EXPECT_EQ(pipe.Finish(), text);
}

}  // namespace
}  // namespace ahu::log
