#pragma once
// How many CPUs this process may run on: the CPUs of its affinity mask (taskset, a
// cpuset), bounded by the CPU quota of its control group (cgroup v2 cpu.max: systemd's
// CPUQuota=, a container's --cpus), as std::thread::hardware_concurrency() is not.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ahu::cpu {

// The CPUs in the calling thread's affinity mask (the process's, unless the thread
// changed its own); nothing when the kernel does not say.
std::optional<std::size_t> AffinityCpus();

// The CPUs a cpu.max text ("<quota> <period>", quota "max" for none) allows, rounded up
// and at least 1; nothing for no quota or a text that is not of that form.
std::optional<std::size_t> QuotaCpus(std::string_view cpuMax);

// Where the control group files are; tests point them at a tree of their own.
struct CgroupFiles {
  std::filesystem::path selfCgroup = "/proc/self/cgroup";  // "0::/system.slice/x.service"
  std::filesystem::path mount = "/sys/fs/cgroup";          // the cgroup v2 hierarchy
};

// The tightest quota of the process's control group and those above it, with the file
// that sets it; nothing when none of them has one (or cgroup v2 is not mounted there).
struct Quota {
  std::size_t cpus = 0;
  std::string text;  // the file's text, as "150000 100000"
  std::filesystem::path file;
};
std::optional<Quota> CgroupQuota(const CgroupFiles& files = {});

struct Usable {
  std::size_t cpus = 1;
  std::string source;  // where the count came from, for the start-up record
};
// The affinity mask's CPUs bounded by the control group's quota, at least 1.
Usable UsableCpus(const CgroupFiles& files = {});

}  // namespace ahu::cpu
