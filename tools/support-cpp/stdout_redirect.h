#pragma once
// Standard output pointed at another descriptor for the life of the object (or until
// Restore), for what writes to descriptor 1 itself.
#include <unistd.h>

#include <cstdio>

namespace ahu::support {

class StdoutRedirect {
 public:
  // Takes `fd` over: standard output becomes a copy of it and `fd` is closed. What stdio
  // still holds for the old standard output is written there first.
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutRedirect() { Restore(); }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

  // Standard output as it was before; nothing the second time.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

}  // namespace ahu::support
