// Process with a stream handed to a descriptor of the caller's: what is written there,
// what is still collected, and that the caller's reader sees end of file once the child
// has gone.
#include "tools/support-cpp/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace ahu::support {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test drains; the write end is what the child is given.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWriteEnd();
    ::close(fds_[0]);
  }
  int WriteEnd() const { return fds_[1]; }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything until end of file (or until `until` has come, when given); nothing when
  // neither came within `limit`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit,
                                       const std::string& until = {}) const {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (until.empty() || text.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[256];
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Routing {
  const char* name;
  bool outToPipe;
  bool errToPipe;
};

class ProcessOutput : public ::testing::TestWithParam<Routing> {};

TEST_P(ProcessOutput, GivenStreamGoesToTheDescriptorAndTheOtherIsCollected) {
  const Routing r = GetParam();
  Pipe out, err;
  ProcessOptions options;
  if (r.outToPipe) options.outFd = out.WriteEnd();
  if (r.errToPipe) options.errFd = err.WriteEnd();
  Process child({"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, options);
  // The child holds its own copies: with ours closed, end of file marks its exit.
  out.CloseWriteEnd();
  err.CloseWriteEnd();

  EXPECT_EQ(child.Wait(5s), 0);
  EXPECT_EQ(out.ReadToEnd(5s), r.outToPipe ? "to-out\n" : "");
  EXPECT_EQ(err.ReadToEnd(5s), r.errToPipe ? "to-err\n" : "");
  EXPECT_EQ(child.Stdout(), r.outToPipe ? "" : "to-out\n");
  EXPECT_EQ(child.Stderr(), r.errToPipe ? "" : "to-err\n");
}

INSTANTIATE_TEST_SUITE_P(Routings, ProcessOutput,
                         ::testing::Values(Routing{"BothCollected", false, false},
                                           Routing{"OutToPipe", true, false},
                                           Routing{"ErrToPipe", false, true},
                                           Routing{"BothToPipes", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader of the caller's pipe (as report-bench's subscriber has) sees end of file once
// Stop has ended the child, and the caller's own descriptor is left open.
TEST(ProcessStop, EndsTheCallersStreamAndLeavesItsDescriptor) {
  Pipe out;
  Process child({"/bin/sh", "-c", "echo ready; exec sleep 30"},
                ProcessOptions{.outFd = out.WriteEnd()});
  ASSERT_EQ(out.ReadToEnd(5s, "ready\n"), "ready\n");
  EXPECT_EQ(child.Stop(5s), 128 + SIGTERM);
  EXPECT_NE(::fcntl(out.WriteEnd(), F_GETFD), -1);
  // With ours closed no copy is left open: not in Process, not in another child.
  out.CloseWriteEnd();
  EXPECT_EQ(out.ReadToEnd(5s), "");
}

}  // namespace
}  // namespace ahu::support
