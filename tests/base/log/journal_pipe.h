#pragma once
// Standard output a pipe (StdoutPipe), with JOURNAL_STREAM naming it or something else,
// as systemd sets it for a service whose output is the journal, or one whose output was
// sent elsewhere while the variable stayed.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/log/log.h"
#include "tests/base/log/stdout_pipe.h"

namespace ahu::testing {

enum class JournalStream {
  Stdout,       // the variable names standard output: the journal's stream
  OtherInode,   // another file on the same device
  OtherDevice,  // the same inode number on another device
  Absent,       // no variable
  Garbage,      // not "<device>:<inode>"
};

class JournalPipe {
 public:
  explicit JournalPipe(JournalStream stream) {
    struct stat st {};
    EXPECT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    const auto dev = static_cast<unsigned long long>(st.st_dev);
    const auto ino = static_cast<unsigned long long>(st.st_ino);
    std::optional<std::string> value;
    switch (stream) {
      case JournalStream::Stdout:
        value = std::to_string(dev) + ":" + std::to_string(ino);
        break;
      case JournalStream::OtherInode:
        value = std::to_string(dev) + ":" + std::to_string(ino + 1);
        break;
      case JournalStream::OtherDevice:
        value = std::to_string(dev + 1) + ":" + std::to_string(ino);
        break;
      case JournalStream::Absent:
        break;
      case JournalStream::Garbage:
        value = "journal";
        break;
    }
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    log::RedetectJournalStream();
  }
  ~JournalPipe() { Reset(); }
  JournalPipe(const JournalPipe&) = delete;
  JournalPipe& operator=(const JournalPipe&) = delete;

  // Everything written meanwhile; standard output and the variable as they were.
  std::string Finish() {
    std::string text = pipe_.Finish();
    Reset();
    return text;
  }

 private:
  void Reset() {
    ::unsetenv("JOURNAL_STREAM");
    log::RedetectJournalStream();
  }
  // Made first, so that the variable describes the pipe.
  StdoutPipe pipe_;
};

}  // namespace ahu::testing
