#pragma once
// Points standard output at a pipe and drains it on a thread of its own, so that what
// write(2) really produced can be checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "tools/support-cpp/stdout_redirect.h"

namespace ahu::testing {

class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    redirect_.emplace(fds[1]);
    reader_ = std::thread([this] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(readEnd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }

  // Restores standard output and returns everything written meanwhile.
  std::string Finish() {
    redirect_.reset();
    reader_.join();
    ::close(readEnd_);
    return text_;
  }

 private:
  int readEnd_ = -1;
  std::optional<support::StdoutRedirect> redirect_;
  std::thread reader_;
  std::string text_;
};

}  // namespace ahu::testing
