// log-bench: what one gateway log record costs on the calling thread, written to standard
// output, with the call-stack listing that error records carry and without it (a warning
// record of the same message, the floor). Figures go to standard error; send standard
// output where the gateway's goes, or to /dev/null:
//
//   log-bench [--records N] [--depth D] [--runs R] > /dev/null
//
// Each run writes N warning records, then N error records, from D nested calls; the
// figures are per record, thread CPU time, the median of the runs with min and max.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace {

double threadMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A stack `depth` calls deep above the record, as a record written from deep inside the
// event loop's handlers has.
[[gnu::noinline]] void nested(int depth, bool error) {
  if (depth > 0) {
    nested(depth - 1, error);
  } else if (error) {
    ahu::log::Errorf("接收指令超时");
  } else {
    ahu::log::Warningf("接收指令超时");
  }
  __asm__ volatile("" ::: "memory");  // keeps every frame: no tail call
}

double perRecord(int records, int depth, bool error) {
  const double start = threadMicros();
  for (int i = 0; i < records; ++i) nested(depth, error);
  return (threadMicros() - start) / records;
}

struct Figure {
  double median, min, max;
};

Figure figureOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

int intArg(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = std::max(1, intArg(argc, argv, "--records", 20'000));
  const int depth = std::max(0, intArg(argc, argv, "--depth", 20));
  const int runs = std::max(1, intArg(argc, argv, "--runs", 3));
  ahu::log::SetLevel(ahu::log::Level::Debug);
  nested(depth, true);  // the first record pays for loading the unwinder
  std::vector<double> warnings, errors, beyond;
  for (int r = 0; r < runs; ++r) {
    warnings.push_back(perRecord(records, depth, false));
    errors.push_back(perRecord(records, depth, true));
    beyond.push_back(errors.back() - warnings.back());
  }
  const auto print = [runs](const char* what, const Figure& f) {
    std::fprintf(stderr, "%-34s %8.2f us  (min %.2f, max %.2f; %d runs)\n", what, f.median, f.min,
                 f.max, runs);
  };
  std::fprintf(stderr, "log-bench: %d records of each kind per run, %d nested calls\n", records,
               depth);
  print("warning record (floor)", figureOf(warnings));
  print("error record with stack listing", figureOf(errors));
  print("error record beyond the floor", figureOf(beyond));
  return 0;
}
