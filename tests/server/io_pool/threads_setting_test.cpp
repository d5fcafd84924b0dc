// Server.Threads: as written when above 0 (at most kMaxIoThreads), otherwise the CPUs the
// process may run on, here bounded by a control group quota of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/io_pool.h"
#include "tests/base/config/fixture.h"

namespace {

using ahu::server::IoThreadsSetting;
using ahu::server::kMaxIoThreads;
using ahu::testing::WriteFile;
using ::testing::HasSubstr;

class ThreadsSettingTest : public ahu::testing::ConfigTest {};

TEST_F(ThreadsSettingTest, WrittenOrTheUsableCpus) {
  // The quota of one CPU makes the default 1 whatever the machine has.
  const ahu::cpu::CgroupFiles cgroup{root_ / "self-cgroup", root_ / "cgroup"};
  WriteFile(cgroup.selfCgroup, "0::/gw.service\n");
  WriteFile(cgroup.mount / "gw.service/cpu.max", "100000 100000\n");
  struct Case {
    const char* line;  // under [Server]; empty for none
    std::size_t count;
    const char* source;
  };
  const std::string absent = "Server.Threads absent: the CPUs the process may run on, ";
  const Case cases[] = {
      {"Threads = 3", 3, "Server.Threads = 3"},
      {"Threads = 1", 1, "Server.Threads = 1"},
      {"Threads = 100000", kMaxIoThreads, "Server.Threads = 100000, at most 256"},
      {"", 1, "bounded by the control group's quota of 1 CPU(s)"},
      {"Threads = 0", 1, "bounded by the control group's quota of 1 CPU(s)"},
      {"Threads = -4", 1, "bounded by the control group's quota of 1 CPU(s)"},
  };
  for (const Case& c : cases) {
    WriteFile(work_ / "config.toml", std::string("[Server]\nRunMode = \"INFO\"\n") + c.line + "\n");
    ahu::config::ResetForTesting();
    ahu::config::SetExecutableDirForTesting(bin_.string());
    const ahu::server::IoThreads threads = IoThreadsSetting(cgroup);
    EXPECT_EQ(threads.count, c.count) << c.line;
    EXPECT_THAT(threads.source, HasSubstr(c.source)) << c.line;
    if (threads.source.starts_with("Server.Threads absent")) {
      EXPECT_THAT(threads.source, HasSubstr(absent)) << c.line;
    }
  }
}

}  // namespace
