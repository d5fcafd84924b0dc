#pragma once
// Runs a piece of a test in a child process (fork, no exec) and brings back what it
// wrote to a pipe: for what must not run in the test process (a lower user id, a file
// size limit, a kill -9).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace ahu::testing {

// The user "nobody": a test that needs permissions to count runs as it when it runs as
// root (root may write anywhere).
inline constexpr uid_t kNobody = 65534;

inline void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A child process whose `body(fd)` writes to the pipe read by Output and Read.
class Child {
 public:
  explicit Child(const std::function<void(int fd)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      std::_Exit(0);  // no test framework teardown in the child
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    Kill();
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Everything the child writes until it ends.
  std::string Output() {
    std::string out;
    while (ReadSome(out, std::chrono::milliseconds(30'000))) {
    }
    Wait();
    return out;
  }

  // Appends what arrives within `timeout` (at least one byte unless the child ended or
  // the time ran out); false once the pipe is closed or nothing came in time.
  bool ReadSome(std::string& out, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    const int ready = ::select(fd_ + 1, &set, nullptr, nullptr, &tv);
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }

  int Wait() {
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
};

}  // namespace ahu::testing
