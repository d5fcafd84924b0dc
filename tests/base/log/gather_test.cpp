// Gathering of standard output on the io thread: what is kept, when it goes out, and in
// what order. Standard output is a SOCK_SEQPACKET socket here, so that every write(2)
// arrives as one message and the writes can be counted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace ahu::log {
namespace {

class GatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const int big = 4 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    readEnd_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    GatherStdoutOnThisThread(&GatherTest::Schedule, this);
  }
  void TearDown() override {
    GatherStdoutOnThisThread(nullptr, nullptr);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(readEnd_);
  }

  // The writes that reached standard output since the last call, one string each.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::recv(readEnd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return out;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  }

  static void Schedule(void* self) { ++static_cast<GatherTest*>(self)->scheduled; }

  int scheduled = 0;

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

TEST_F(GatherTest, TextsOfTheGatheringThreadGoOutTogetherAtTheFlush) {
  WriteStdout("payload:{\"a\":1}\n");
  WriteStdout("2024-01-02 03:04:05.678 [INFO] record \n");
  WriteStdout("payload:{\"b\":2}\n");
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(scheduled, 1);  // one flush per batch

  FlushStdout();
  EXPECT_EQ(Writes(),
            (std::vector<std::string>{
                "payload:{\"a\":1}\n2024-01-02 03:04:05.678 [INFO] record \npayload:{\"b\":2}\n"}));
  // The next batch asks for a flush of its own.
  WriteStdout("payload:{\"c\":3}\n");
  EXPECT_EQ(scheduled, 2);
  FlushStdout();
  EXPECT_EQ(Writes(), (std::vector<std::string>{"payload:{\"c\":3}\n"}));
  FlushStdout();  // nothing kept: nothing written
  EXPECT_TRUE(Writes().empty());
}

TEST_F(GatherTest, AnotherThreadWritesAtOnceAfterWhatIsKept) {
  WriteStdout("first\n");
  std::thread other([] { WriteStdout("second\n"); });
  other.join();
  EXPECT_EQ(Writes(), (std::vector<std::string>{"first\n", "second\n"}));
  FlushStdout();
  EXPECT_TRUE(Writes().empty());
}

TEST_F(GatherTest, ABatchPastTheBoundIsWrittenWithoutWaitingForTheFlush) {
  const std::string line(1000, 'x');
  std::string all;
  int lines = 0;
  std::vector<std::string> written;
  while (written.empty() && lines < 1000) {
    WriteStdout(line + "\n");
    all += line + "\n";
    ++lines;
    written = Writes();
  }
  // Written in one piece when it grew past the bound, somewhere between 16 KB and 1 MB.
  EXPECT_GT(lines, 16);
  EXPECT_LT(lines, 1000);
  EXPECT_EQ(written, (std::vector<std::string>{all}));
  WriteStdout("last\n");
  FlushStdout();
  const auto rest = Writes();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], "last\n");
}

TEST_F(GatherTest, EndingGatheringWritesWhatIsKept) {
  WriteStdout("kept\n");
  GatherStdoutOnThisThread(nullptr, nullptr);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"kept\n"}));
  WriteStdout("direct\n");
  EXPECT_EQ(Writes(), (std::vector<std::string>{"direct\n"}));
}

TEST_F(GatherTest, ARecordIsKeptWholeBehindTheTextsBeforeIt) {
  SetLevel(Level::Debug);
  WriteStdout("payload:1\n");
  Infof("between {}", 1);
  WriteStdout("payload:2\n");
  FlushStdout();
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  const std::string& text = writes[0];
  ASSERT_TRUE(text.starts_with("payload:1\n")) << text;
  ASSERT_TRUE(text.ends_with(" [INFO] between 1 \npayload:2\n")) << text;
}

}  // namespace
}  // namespace ahu::log
