#include "server/door.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ahu::server {
namespace {

TEST(DoorTest, TheDerivedCapKeepsTheOpenDescriptorsAndTheReserve) {
  const struct {
    uint64_t softLimit;
    std::size_t open;
    std::size_t cap;
  } cases[] = {
      {20'000, 30, 20'000 - 30 - kDescriptorReserve},
      {131'072, 60, 131'072 - 60 - kDescriptorReserve},
      {1'024, 10, 1'024 - 10 - kDescriptorReserve},
      // A limit that leaves nothing still takes one terminal rather than none at all.
      {100, 36, 1},
      {100, 60, 1},
      {0, 10, 0},  // unlimited: no cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DerivedMaxConnections(c.softLimit, c.open), c.cap)
        << c.softLimit << " with " << c.open << " open";
  }
}

TEST(DoorTest, OpenDescriptorsCountsWhatThisProcessHolds) {
  const std::size_t before = OpenDescriptors();
  ASSERT_GE(before, 3u);  // standard input, output and error at least
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(OpenDescriptors(), before);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(OpenFileLimit(), limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur);
}

}  // namespace
}  // namespace ahu::server
