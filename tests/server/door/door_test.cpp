/*
 * Checks the values the door is set up from: the connection cap worked out from a descriptor
 * limit, the process's own descriptor figures, and the settings read from a configuration file.
 * The first test is table arithmetic, while the second compares against the live process. The last
 * one rewrites a file in a temporary directory and reads it back through process-wide environment
 * variables and configuration, which it clears at the end.
 */
#include "server/door.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/config/config.h"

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
  // With a limit of 100 and 60 open, 40 remain, less than the reserve; a plain unsigned
  // subtraction would wrap to a huge cap instead of giving 1.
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
  // The exact difference also shows that counting leaves no descriptor of its own open: one leaked
  // per call would make this before + 3.
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(OpenDescriptors(), before);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Zero stands for unlimited, the same meaning the cap's table gives a soft limit of 0.
  EXPECT_EQ(OpenFileLimit(), limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur);
}

// The door's keys as the configuration file gives them; a relative allow-list is found
// beside the configuration file, whatever the working directory.
TEST(DoorTest, SettingsComeFromTheServerTable) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("ahu-door-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("AHU_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("AHU_CONFIG_FILE", "config.toml", 1);
  const struct {
    const char* lines;
    DoorSettings expected;
  } cases[] = {
      {"", {}},
      {"MaxConnections = 500\nReusePort = true\nProxyProtocol = \"yes\"\n"
       "MaxConnsPerAddr = 20\nAllowIds = \"/etc/ids\"\n",
       {500, true, true, 20, "/etc/ids"}},
      {"MaxConnections = -3\nMaxConnsPerAddr = 0\nReusePort = \"off\"\n", {}},
      {"AllowIds = \"ids/site-3.txt\"\n", {0, false, false, 0, (dir / "ids/site-3.txt").string()}},
      {"ProxyProtocol = true\nProxyFrom = \"10.0.0.5, 10.1.0.0/16\"\n",
       {0, false, true, 0, "", 100, "10.0.0.5, 10.1.0.0/16"}},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the previous row's file and closes at the end of the
    // statement, so the text is on disk before the settings are read.
    std::ofstream(dir / "config.toml") << "[Server]\nRunMode = \"debug\"\n" << c.lines;
    config::ResetForTesting();
    const DoorSettings got = ReadDoorSettings();
    EXPECT_EQ(got.maxConnections, c.expected.maxConnections) << c.lines;
    EXPECT_EQ(got.reusePort, c.expected.reusePort) << c.lines;
    EXPECT_EQ(got.proxyProtocol, c.expected.proxyProtocol) << c.lines;
    EXPECT_EQ(got.maxConnsPerAddr, c.expected.maxConnsPerAddr) << c.lines;
    EXPECT_EQ(got.allowIds, c.expected.allowIds) << c.lines;
    EXPECT_EQ(got.proxyFrom, c.expected.proxyFrom) << c.lines;
  }
  ::unsetenv("AHU_CONFIG_DIR");
  ::unsetenv("AHU_CONFIG_FILE");
  config::ResetForTesting();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ahu::server
