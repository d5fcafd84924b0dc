#pragma once
// Benchmark knobs: environment variables that only the benchmarks set, read once at
// start-up. Unset (as everywhere but a benchmark), the gateway polls as documented.
//
//   AHU_BENCH_POLL_MS           the poll interval, instead of 10 s
//   AHU_BENCH_POLL_DELAY_MS     from a connection to its first poll, instead of 10 s
//   AHU_BENCH_UPLINK_WINDOW_US  how often the cloud link's thread takes the uplink
//                               messages of the sessions' threads, instead of 2 ms
//                               (nimbra-sdk/v2/crossing.h; 0: every batch wakes it)
//
// They let a benchmark reach the poll rate of far more terminals than one machine can
// open (tools/rate-bench/rate_bench.py --target gateway).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ahu {

struct BenchKnobs {
  std::optional<std::chrono::milliseconds> pollInterval;
  std::optional<std::chrono::milliseconds> pollDelay;
  std::optional<std::chrono::microseconds> uplinkWindow;
  std::string error;  // a variable set to anything but a whole number in its range
  // "AHU_BENCH_POLL_MS=500" and the like, for the start-up warning; empty when none is set.
  std::string description;
};

using GetEnv = std::function<const char*(const char* name)>;

BenchKnobs ReadBenchKnobs(const GetEnv& getenv);

}  // namespace ahu
