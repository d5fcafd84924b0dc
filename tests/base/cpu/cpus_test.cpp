// The CPUs the process may run on: cpu.max texts, a control group tree of the test's own
// in place of /sys/fs/cgroup, and the affinity mask narrowed as taskset does.
#include "base/cpu/cpus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/support-cpp/process.h"

namespace {

namespace fs = std::filesystem;
using ahu::cpu::CgroupFiles;
using ahu::support::TempDir;
using ahu::support::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(QuotaCpus, Texts) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"max 100000\n", std::nullopt},                          // no quota
      {"100000 100000\n", 1},         {"150000 100000\n", 2},  // rounded up
      {"200000 100000", 2},           {"250001 100000\n", 3},
      {"1000 100000\n", 1},  // a tenth of a CPU is still one thread
      {"50000 50000\n", 1},           {"", std::nullopt},
      {"100000", std::nullopt},       {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},     {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"100000 1e5", std::nullopt},
  };
  for (const auto& [text, cpus] : cases) EXPECT_EQ(ahu::cpu::QuotaCpus(text), cpus) << text;
}

// A fake hierarchy: /proc/self/cgroup's text, and cpu.max files by group.
struct Tree {
  const char* name;
  const char* selfCgroup;  // nullptr: the file is missing
  std::map<std::string, std::string> cpuMax;
  std::optional<std::size_t> cpus;
  const char* file;  // the group whose cpu.max sets the bound
};

TEST(CgroupQuota, TightestOfTheGroupAndThoseAboveIt) {
  const Tree trees[] = {
      {"own group",
       "0::/system.slice/ahu-gateway.service\n",
       {{"system.slice/ahu-gateway.service", "150000 100000\n"}, {"system.slice", "max 100000\n"}},
       2,
       "system.slice/ahu-gateway.service"},
      {"a parent is tighter",
       "0::/a/b/c\n",
       {{"a/b/c", "400000 100000\n"}, {"a/b", "300000 100000\n"}, {"a", "100000 100000\n"}},
       1,
       "a"},
      {"no quota anywhere",
       "0::/a/b\n",
       {{"a/b", "max 100000\n"}, {"a", "max 100000\n"}},
       std::nullopt,
       ""},
      {"no cpu.max files", "0::/a/b\n", {}, std::nullopt, ""},
      {"a container's own root group", "0::/\n", {{"", "200000 100000\n"}}, 2, ""},
      {"outside the namespace", "0::/../../x\n", {{"", "300000 100000\n"}}, 3, ""},
      {"cgroup v1 only", "4:cpu,cpuacct:/a\n", {{"a", "100000 100000\n"}}, std::nullopt, ""},
      {"v1 and v2 lines", "4:cpu:/v1\n0::/a\n", {{"a", "300000 100000\n"}}, 3, "a"},
      {"no /proc/self/cgroup", nullptr, {{"", "100000 100000\n"}}, std::nullopt, ""},
  };
  for (const Tree& t : trees) {
    const TempDir dir;
    const CgroupFiles files{dir.path() / "cgroup", dir.path() / "mount"};
    fs::create_directories(files.mount);
    if (t.selfCgroup != nullptr) WriteFile(files.selfCgroup, t.selfCgroup);
    for (const auto& [group, text] : t.cpuMax) WriteFile(files.mount / group / "cpu.max", text);
    const auto quota = ahu::cpu::CgroupQuota(files);
    ASSERT_EQ(quota.has_value(), t.cpus.has_value()) << t.name;
    if (!quota) continue;
    EXPECT_EQ(quota->cpus, *t.cpus) << t.name;
    EXPECT_EQ(quota->file.lexically_normal(), (files.mount / t.file / "cpu.max").lexically_normal())
        << t.name;
  }
}

// The first `n` CPUs of the process's mask, or fewer when it has fewer.
std::vector<int> FirstCpus(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < n; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Runs `body` on a thread whose affinity mask is `cpus`, as under taskset -c.
template <typename Body>
void OnCpus(const std::vector<int>& cpus, Body body) {
  std::thread thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    body();
  });
  thread.join();
}

TEST(UsableCpus, TheAffinityMaskBoundedByTheQuota) {
  struct Case {
    const char* name;
    std::size_t mask;
    const char* cpuMax;  // the process's group's, nullptr for none
    std::size_t expected;
    bool bounded;
  };
  const std::vector<int> two = FirstCpus(2);
  const std::size_t m = two.size();  // 1 on a one-CPU machine
  const Case cases[] = {
      {"one CPU, no quota", 1, nullptr, 1, false},
      {"the mask, no quota", m, nullptr, m, false},
      {"the mask below the quota", m, "800000 100000\n", m, false},
      {"a quota below the mask", m, "100000 100000\n", 1, m > 1},
      {"no quota written as max", m, "max 100000\n", m, false},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const CgroupFiles files{dir.path() / "cgroup", dir.path() / "mount"};
    WriteFile(files.selfCgroup, "0::/gw\n");
    if (c.cpuMax != nullptr) WriteFile(files.mount / "gw/cpu.max", c.cpuMax);
    OnCpus(FirstCpus(c.mask), [&] {
      EXPECT_EQ(ahu::cpu::AffinityCpus(), c.mask) << c.name;
      const ahu::cpu::Usable usable = ahu::cpu::UsableCpus(files);
      EXPECT_EQ(usable.cpus, c.expected) << c.name;
      EXPECT_THAT(usable.source, HasSubstr(std::to_string(c.mask) + " CPU(s) in the affinity mask"))
          << c.name;
      if (c.bounded) {
        EXPECT_THAT(usable.source, HasSubstr("quota of 1 CPU(s) (\"100000 100000\" in " +
                                             (files.mount / "gw/cpu.max").string() + ")"))
            << c.name;
      } else {
        EXPECT_THAT(usable.source, Not(HasSubstr("quota"))) << c.name;
      }
    });
  }
}

}  // namespace
