#pragma once
// The standard process metrics, under the names every Prometheus client library uses
// (without the gateway's prefix, so that the usual dashboards and rules apply):
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_open_fds, process_max_fds,
//   process_start_time_seconds.
// Read from /proc at each call: counting the open descriptors walks /proc/self/fd, which
// takes milliseconds with 100,000 terminals, so call it off the io thread.
#include <optional>
#include <string>

namespace ahu::metrics {

struct ProcessFigures {
  std::optional<double> cpuSeconds;  // user + system
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> openFds;
  std::optional<double> maxFds;  // the soft limit
  double startTimeSeconds = 0;   // since the Unix epoch
};

ProcessFigures ReadProcessFigures();

// Appends the figures that could be read, each with its HELP and TYPE lines.
void RenderProcessMetrics(const ProcessFigures& figures, std::string& out);

}  // namespace ahu::metrics
