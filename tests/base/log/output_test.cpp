#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace ahu::log {
namespace {

// Points standard output at a pipe and drains it on a thread of its own, so that what
// write(2) really produced can be checked.
class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(readEnd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }

  // Restores standard output and returns everything written meanwhile.
  std::string Finish() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(readEnd_);
    return text_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(OutputTest, ConcurrentRecordsArriveWholeAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  SetLevel(Level::Debug);
  StdoutPipe pipe;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // Some records exceed the pipe's atomic write size, so they need several writes.
        size_t size = (i % 10 == 0) ? 20000 : static_cast<size_t>(i * 7 % 300);
        Infof("t{} n{} {}", t, i, std::string(size, static_cast<char>('a' + t)));
        if (i % 25 == 0) WriteStdout("payload: t" + std::to_string(t) + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = pipe.Finish();

  const std::regex record(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (?:\x1b\[32m)?\[INFO\](?:\x1b\[0m)? t(\d) n(\d+) ([a-z]*) $)");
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
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 120);
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    size_t size = (i % 10 == 0) ? 20000 : static_cast<size_t>(i * 7 % 300);
    EXPECT_EQ(m[3].str(), std::string(size, static_cast<char>('a' + t)));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
  EXPECT_EQ(payloads, kThreads * (kRecords / 25));
}

TEST(OutputTest, WriteStdoutWritesTheTextUnchanged) {
  StdoutPipe pipe;
  std::string text = "payload: {\"a\":1}\n" + std::string(70000, 'x');
  WriteStdout(text);
  EXPECT_EQ(pipe.Finish(), text);
}

}  // namespace
}  // namespace ahu::log
