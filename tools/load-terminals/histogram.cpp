/*
 * Sorts durations into an ordered map of bin number to count, and answers percentile and tail
 * queries by walking that map in ascending order. The count and the exact maximum are kept beside
 * it, so results are as coarse as a bin except at the top.
 */
#include "tools/load-terminals/histogram.h"

#include <fmt/format.h>

namespace loadterm {
namespace {

// Floor division, so that -5 µs falls in bin -1 and not in bin 0 with +5 µs.
int64_t binOf(int64_t micros) {
  const int64_t q = micros / Histogram::kBinMicros;
  return (micros % Histogram::kBinMicros < 0) ? q - 1 : q;
}

}  // namespace

void Histogram::Add(int64_t micros) {
  ++bins_[binOf(micros)];
  ++count_;
  if (micros > max_) max_ = micros;
}

// With 100 values and 0.99, `wanted` is 99, so the walk stops at the bin holding the 100th value.
// The bin's upper edge is capped at the exact maximum.
int64_t Histogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  if (fraction >= 1.0) return max_;
  const auto wanted = static_cast<int64_t>(fraction * static_cast<double>(count_));
  int64_t seen = 0;
  for (const auto& [bin, n] : bins_) {
    seen += n;
    if (seen > wanted) return std::min((bin + 1) * kBinMicros, max_);
  }
  return max_;
}

// Leaves out the whole bin that holds `micros`: for 25 it counts values from 30 up.
int64_t Histogram::CountAbove(int64_t micros) const {
  int64_t n = 0;
  for (auto it = bins_.upper_bound(binOf(micros)); it != bins_.end(); ++it) n += it->second;
  return n;
}

std::string Histogram::Json() const {
  // An empty histogram still has INT64_MIN in max_, so 0 is written instead.
  std::string out = fmt::format("{{\"count\":{},\"max\":{},\"bins\":{{", count_, count_ ? max_ : 0);
  bool first = true;
  for (const auto& [bin, n] : bins_) {
    out += fmt::format("{}\"{}\":{}", first ? "" : ",", bin, n);
    first = false;
  }
  out += "}}";
  return out;
}

}  // namespace loadterm
