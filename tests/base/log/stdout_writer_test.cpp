// Standard output through the writer thread: a reader that does not read holds up no io
// thread, texts stay whole and in order when the buffer is full, texts written together
// go out together, and nothing is lost when the process ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "tools/support-cpp/stdout_redirect.h"

namespace ahu::log {
namespace {

using namespace std::chrono_literals;

using support::StdoutRedirect;

// A reader of the other end that reads nothing until released (or until a long while
// has passed, so that a test that fails does not hang), then reads everything, each
// read(2) as one piece.
class HeldReader {
 public:
  explicit HeldReader(int fd, std::chrono::milliseconds pace = 0ms) : fd_(fd), pace_(pace) {
    thread_ = std::thread([this] {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 20s, [this] { return released_; });
      }
      std::vector<char> buf(1 << 20);
      ssize_t n;
      while ((n = ::read(fd_, buf.data(), buf.size())) > 0) {
        pieces_.emplace_back(buf.data(), static_cast<size_t>(n));
        if (pace_ > 0ms) std::this_thread::sleep_for(pace_);
      }
    });
  }
  ~HeldReader() {
    Release();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Released() {
    std::lock_guard lock(mu_);
    return released_;
  }
  // Bytes waiting in the pipe, unread.
  int Unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return n;
  }
  // Once the writing end is closed: every piece read.
  std::vector<std::string> Finish() {
    Release();
    thread_.join();
    return pieces_;
  }

 private:
  int fd_;
  std::chrono::milliseconds pace_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> pieces_;
};

std::string Join(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// "t<thread> n<index> <filler>\n", the filler's length varying with the index.
std::string Text(int thread, int index, size_t size) {
  std::string head = "t" + std::to_string(thread) + " n" + std::to_string(index) + " ";
  return head +
         std::string(size > head.size() + 1 ? size - head.size() - 1 : 0,
                     static_cast<char>('a' + thread)) +
         "\n";
}

class StdoutWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { StopStdoutWriter(); }
};

// The io thread goes on with its timers while the writer is stuck in a write to a pipe
// that nobody reads: a write from the io thread itself would have waited as long as
// the reader does.
TEST_F(StdoutWriterTest, AReaderThatReadsNothingDoesNotHoldUpTheIoThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HeldReader reader(fds[0]);
  StdoutRedirect out(fds[1]);
  StartStdoutWriter({.bufferBytes = 4 << 20, .gather = 0ms});

  asio::io_context io;
  asio::steady_timer tick(io);
  constexpr int kTicks = 20;
  int ticks = 0, ticksWhileHeld = 0;
  std::string expected;
  std::function<void()> onTick = [&] {
    for (int i = 0; i < 40; ++i) {  // about 10 KB a tick, 200 KB in all: three pipes full
      std::string text = Text(0, ticks * 40 + i, 250);
      WriteStdout(text);
      expected += text;
    }
    ++ticks;
    if (!reader.Released()) ++ticksWhileHeld;
    if (ticks == kTicks) return;
    tick.expires_after(1ms);
    tick.async_wait([&](const asio::error_code&) { onTick(); });
  };
  onTick();
  io.run();

  EXPECT_EQ(ticksWhileHeld, kTicks);
  // The writer really is stuck: the pipe holds what it can, the rest waits in the buffer.
  EXPECT_LT(reader.Unread(), static_cast<int>(expected.size()));
  reader.Release();
  FlushStdout();
  StopStdoutWriter();
  out.Restore();
  EXPECT_EQ(Join(reader.Finish()), expected);
}

// A buffer far smaller than what several threads write, to a reader that takes its
// time: producers wait for room, and every write(2) still carries whole texts, in the
// order they were written, none missing. Some texts are larger than the whole buffer.
TEST_F(StdoutWriterTest, AFullBufferKeepsTextsWholeAndInOrder) {
  int fds[2];
  // Each write(2) arrives as one message, so that what one write carried can be seen.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  HeldReader reader(fds[0], 1ms);
  reader.Release();
  StdoutRedirect out(fds[1]);
  constexpr size_t kBuffer = 2048;
  StartStdoutWriter({.bufferBytes = kBuffer, .gather = 0ms});

  constexpr int kThreads = 4, kTexts = 150;
  auto size = [](int t, int i) -> size_t { return i % 50 == 7 ? 5000 : 20 + (i * 37 + t) % 900; };
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, &size] {
      for (int i = 0; i < kTexts; ++i) WriteStdout(Text(t, i, size(t, i)));
    });
  }
  for (auto& p : producers) p.join();
  FlushStdout();
  StopStdoutWriter();
  out.Restore();
  const auto writes = reader.Finish();

  std::map<int, int> next;
  for (const std::string& w : writes) {
    ASSERT_FALSE(w.empty());
    ASSERT_EQ(w.back(), '\n') << "a write ends inside a text";
    std::istringstream lines(w);
    std::string line;
    while (std::getline(lines, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &i), 2) << "a write begins inside a text";
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      EXPECT_EQ(line + "\n", Text(t, i, size(t, i)));
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kTexts) << "thread " << t;
}

// What is written within the writer's gathering time goes out in one write(2): a report
// line, a log record and another report line, the record whole between them.
TEST_F(StdoutWriterTest, TextsWrittenTogetherGoOutInOneWrite) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  HeldReader reader(fds[0]);
  reader.Release();
  StdoutRedirect out(fds[1]);
  StartStdoutWriter({.gather = 10s});  // only the flush below ends the gathering
  SetLevel(Level::Debug);
  WriteStdout("payload:{\"a\":1}\n");
  Infof("between {}", 1);
  WriteStdout("payload:{\"b\":2}\n");
  FlushStdout();
  StopStdoutWriter();
  out.Restore();
  const auto writes = reader.Finish();
  ASSERT_EQ(writes.size(), 1u) << Join(writes);
  EXPECT_TRUE(writes[0].starts_with("payload:{\"a\":1}\n")) << writes[0];
  EXPECT_TRUE(writes[0].ends_with(" [INFO] between 1 \npayload:{\"b\":2}\n")) << writes[0];
}

// A child process writes texts that the writer would keep for a long while, then ends
// in one of the ways the gateway ends: everything it wrote reaches its standard output.
struct ExitCase {
  const char* name;
  size_t lastText;  // the size of a last text, larger than the buffer; 0: none
  void (*end)();
};

const ExitCase kExits[] = {
    {"FlushThenUnderscoreExit", 0,
     [] {
       FlushStdout();
       std::_Exit(0);
     }},
    {"Exit", 0, [] { std::exit(0); }},
    {"TextLargerThanTheBufferThenFlushAndUnderscoreExit", 100'000,
     [] {
       FlushStdout();
       std::_Exit(0);
     }},
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class StdoutWriterExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StdoutWriterExitTest, NothingWrittenBeforeTheEndIsLost) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes where the parent reads
  const ExitCase& c = GetParam();
  const auto file = std::filesystem::temp_directory_path() /
                    ("ahu-stdout-" + std::to_string(::getpid()) + "-" + c.name);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += Text(1, i, 120);
  if (c.lastText > 0) expected += Text(2, 0, c.lastText);
  EXPECT_EXIT(
      {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        StartStdoutWriter({.bufferBytes = 64 << 10, .gather = 60s});
        for (int i = 0; i < 500; ++i) WriteStdout(Text(1, i, 120));
        if (c.lastText > 0) WriteStdout(Text(2, 0, c.lastText));
        c.end();
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(file);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, StdoutWriterExitTest, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ahu::log
