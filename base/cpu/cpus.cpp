#include "base/cpu/cpus.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace ahu::cpu {
namespace {

std::optional<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::optional<long long> Number(std::string_view s) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The process's cgroup v2 path ("/system.slice/x.service") from /proc/self/cgroup, where
// the unified hierarchy's line is "0::<path>".
std::optional<std::string> SelfCgroup(const std::filesystem::path& file) {
  const auto text = ReadText(file);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("0::/")) continue;
    // A group outside the process's cgroup namespace shows as "/../x": only what is
    // mounted in the namespace is there to read.
    if (line.find("/..") != std::string::npos) return "/";
    return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> AffinityCpus() {
  // The mask may be wider than cpu_set_t on machines with more than 1,024 CPUs.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= 1u << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> QuotaCpus(std::string_view cpuMax) {
  cpuMax = Trimmed(cpuMax);
  const std::size_t blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = cpuMax.substr(0, blank);
  if (quotaText == "max") return std::nullopt;
  const auto quota = Number(quotaText);
  const auto period = Number(Trimmed(cpuMax.substr(blank + 1)));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::max<long long>(1, (*quota + *period - 1) / *period);
}

std::optional<Quota> CgroupQuota(const CgroupFiles& files) {
  const auto self = SelfCgroup(files.selfCgroup);
  if (!self) return std::nullopt;
  std::optional<Quota> tightest;
  // The group itself and each one above it, up to the root of what is mounted: a host's
  // root group has no cpu.max, a container's (its own group, under a cgroup namespace)
  // may have one.
  for (std::filesystem::path group = *self;; group = group.parent_path()) {
    const std::filesystem::path file = files.mount / group.relative_path() / "cpu.max";
    const auto text = ReadText(file);
    const auto cpus = text ? QuotaCpus(*text) : std::nullopt;
    if (cpus && (!tightest || *cpus < tightest->cpus)) {
      tightest = Quota{*cpus, std::string(Trimmed(*text)), file};
    }
    if (!group.has_relative_path()) break;
  }
  return tightest;
}

Usable UsableCpus(const CgroupFiles& files) {
  Usable usable;
  if (const auto mask = AffinityCpus()) {
    usable.cpus = *mask;
    usable.source = fmt::format("{} CPU(s) in the affinity mask", *mask);
  } else {
    usable.cpus = std::max(1u, std::thread::hardware_concurrency());
    usable.source =
        fmt::format("{} CPU(s) on the machine (the affinity mask is unreadable)", usable.cpus);
  }
  if (const auto quota = CgroupQuota(files); quota && quota->cpus < usable.cpus) {
    usable.cpus = quota->cpus;
    usable.source +=
        fmt::format(", bounded by the control group's quota of {} CPU(s) (\"{}\" in {})",
                    quota->cpus, quota->text, quota->file.string());
  }
  return usable;
}

}  // namespace ahu::cpu
