#pragma once
// Durations in microseconds, kept as counts per 10-µs bin so that the histograms of
// several load-generator processes can be added up before percentiles are taken.
#include <cstdint>
#include <map>
#include <string>

namespace loadterm {

class Histogram {
 public:
  static constexpr int64_t kBinMicros = 10;

  void Add(int64_t micros);
  int64_t Count() const { return count_; }
  int64_t Max() const { return max_; }
  // The smallest bin edge below which at least `fraction` of the values lie (the exact
  // maximum for 1.0); 0 when empty.
  int64_t Percentile(double fraction) const;
  int64_t CountAbove(int64_t micros) const;

  // {"count":N,"max":M,"bins":{"bin":count,...}}, bins as value / kBinMicros.
  std::string Json() const;

 private:
  std::map<int64_t, int64_t> bins_;
  int64_t count_ = 0;
  int64_t max_ = INT64_MIN;
};

}  // namespace loadterm
