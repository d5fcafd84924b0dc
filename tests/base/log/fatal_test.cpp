// ExitWithError ends the process: what standard output gathered still goes out.
#include "base/log/fatal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/log/log.h"
#include "tools/support-cpp/process.h"

namespace ahu::log {
namespace {

using support::ReadFile;

// Standard output of the dying process goes to `path`; a line waits in the writer (which
// would hold it for a minute) and the process ends with an error.
[[noreturn]] void GatherThenExit(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  StartStdoutWriter({.gather = std::chrono::minutes(1)});
  WriteStdout("kept line\n");
  ExitWithError("cannot go on: bad key");
}

TEST(ExitWithErrorDeathTest, WritesGatheredOutputThenTheTextAndExitsWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "ahu_exit_with_error_stdout";
  ::unlink(path.c_str());
  EXPECT_EXIT(GatherThenExit(path), ::testing::ExitedWithCode(2), "^cannot go on: bad key\n$");
  EXPECT_THAT(ReadFile(path), ::testing::HasSubstr("kept line\n"));
  ::unlink(path.c_str());
}

// Standard error to `path`, with JOURNAL_STREAM naming that file or not, then the error.
[[noreturn]] void ExitOnStderrFile(const std::string& path, bool named) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  struct stat st {};
  ::fstat(fd, &st);
  const std::string stream =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (named ? 0 : 1));
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  ExitWithError("cannot go on: bad key");
}

// On the journal's stream the text is marked as an error, so that journalctl -p err
// shows why start-up stopped; elsewhere it is the text alone.
TEST(ExitWithErrorDeathTest, TheTextIsAnErrorOnTheJournal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "ahu_exit_with_error_stderr";
  for (const bool named : {true, false}) {
    ::unlink(path.c_str());
    EXPECT_EXIT(ExitOnStderrFile(path, named), ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(ReadFile(path), named ? "<3>cannot go on: bad key\n" : "cannot go on: bad key\n");
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace ahu::log
