// The process metrics read from /proc, checked against what the test itself does.
#include "base/metrics/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace {

using ahu::metrics::ReadProcessFigures;

// Takes readings with ReadProcessFigures around something the test does itself, then compares them
// with each other or with what the system reports. Figures that may be absent are asserted present
// before they are dereferenced. The last two tests cover RenderProcessMetrics, which turns such a
// reading into text.
TEST(ProcessMetrics, OpenDescriptorsFollowTheProcess) {
  const auto before = ReadProcessFigures();
  ASSERT_TRUE(before.openFds);
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
  const auto during = ReadProcessFigures();
  // The descriptors must stay open until the second reading is done; closing them before the
  // assertions means a failed one leaves none behind.
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(during.openFds);
  EXPECT_EQ(*during.openFds, *before.openFds + 3);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(during.maxFds);
  // The figure is the soft limit, the one that open(2) runs into, not the hard one.
  EXPECT_EQ(*during.maxFds, static_cast<double>(limit.rlim_cur));
}

TEST(ProcessMetrics, CpuMemoryAndStartTime) {
  const auto before = ReadProcessFigures();
  // Burn a little more than a clock tick of CPU.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  // volatile forces a real load and store each round, so the loop's work is not optimised away.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const auto after = ReadProcessFigures();
  ASSERT_TRUE(before.cpuSeconds && after.cpuSeconds);
  EXPECT_GT(*after.cpuSeconds, *before.cpuSeconds);

  ASSERT_TRUE(after.residentBytes && after.virtualBytes);
  // Also catches a wrong unit: 8 MiB given as 4 KiB pages would be 2048, far below 1048576.
  EXPECT_GT(*after.residentBytes, 1 << 20);
  EXPECT_GE(*after.virtualBytes, *after.residentBytes);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(after.startTimeSeconds, now);
  // Allows the test process to have been running for up to ten minutes.
  EXPECT_GT(after.startTimeSeconds, now - 600);
}

TEST(ProcessMetrics, RendersTheStandardNames) {
  std::string out;
  ahu::metrics::RenderProcessMetrics(ReadProcessFigures(), out);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    // The leading line feed ties the name to the start of a line, so a mention in a HELP or TYPE
    // line does not count as a sample.
    EXPECT_THAT(out, ::testing::HasSubstr(std::string("\n") + name + " ")) << name;
  }
  EXPECT_THAT(out, ::testing::HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
}

// Figures that are absent are left out rather than written as zero.
TEST(ProcessMetrics, LeavesOutWhatCouldNotBeRead) {
  ahu::metrics::ProcessFigures f;
  f.startTimeSeconds = 5;
  std::string out;
  ahu::metrics::RenderProcessMetrics(f, out);
  // Comparing the whole text is what shows that no other family was written.
  EXPECT_EQ(out,
            "# HELP process_start_time_seconds Start time of the process since unix epoch in "
            "seconds.\n# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 5\n");
}

}  // namespace
