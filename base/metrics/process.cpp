/*
 * Reads the process's own figures from /proc and system calls, and writes them in the Prometheus
 * text format. ReadProcessFigures gathers them and RenderProcessMetrics passes each to Append,
 * which leaves out a metric without a value, so a failed reading does not show up as 0.
 */
#include "base/metrics/process.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/metrics/metrics.h"

namespace ahu::metrics {
namespace {

// Taken when the program's static objects are made, which is when it starts.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Fields of /proc/self/stat after the command name (which may hold blanks and brackets):
// the first of them is field 3, "state".
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last bracket ends the command name even if the name holds one: in "7 (a) b) S 1" the
  // fields start at "S".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the descriptors' entries are numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing shows four and 3 is returned.
  return count - 1;  // the directory's own descriptor
}

void Append(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::optional<double>& value) {
  if (!value) return;
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name,
                 type, name, ValueText(*value));
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  f.startTimeSeconds = kStartTime;
  // The last field used, 24, sits at index 21, so at least 22 are needed.
  if (auto fields = StatFields(); fields && fields->size() > 21) {
    // utime and stime are fields 14 and 15, vsize 23 and rss 24 (in pages).
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Element 0 is field 3, hence n - 3: field 14 is element 11. std::stod throws on text that is
    // no number.
    const auto field = [&](size_t n) { return std::stod((*fields)[n - 3]); };
    try {
      // Ticks to seconds: 150 user and 50 system ticks at 100 a second give 2.
      f.cpuSeconds = (field(14) + field(15)) / ticks;
      f.virtualBytes = field(23);
      f.residentBytes = field(24) * page;
    } catch (const std::exception&) {
      // Clears all three, as some may have been set before the throw.
      f.cpuSeconds = f.virtualBytes = f.residentBytes = std::nullopt;
    }
  }
  f.openFds = CountOpenFds();
  rlimit limit{};
  // An unlimited setting has no figure to report, so maxFds is not set.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.maxFds = static_cast<double>(limit.rlim_cur);
  }
  return f;
}

// Appends to `out`, keeping whatever text it already holds.
void RenderProcessMetrics(const ProcessFigures& f, std::string& out) {
  Append(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.", f.cpuSeconds);
  Append(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         f.residentBytes);
  Append(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         f.virtualBytes);
  Append(out, "process_open_fds", "gauge", "Number of open file descriptors.", f.openFds);
  Append(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", f.maxFds);
  Append(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.", f.startTimeSeconds);
}

}  // namespace ahu::metrics
