#pragma once
// Counts events that can come in floods (messages dropped or skipped, handlers failing)
// and decides when a log line about them may go out: the first at once, then at most one
// per period, each carrying the count since the line before. What a period holds back is
// reported at FlushAt(); the caller arranges the wake-up. Times come from the caller, so
// the decisions are tested without waiting.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/tcp/clock.h"

namespace ahu::mqtt {

class RateLimitedCount {
 public:
  using Clock = tcp::Clock;
  using TimePoint = Clock::time_point;
  using Duration = std::chrono::milliseconds;

  explicit RateLimitedCount(Duration period) : period_(period) {}

  // Counts `n` events at `now`; true when a line may report them at once.
  bool Add(TimePoint now, uint64_t n = 1) {
    unreported_ += n;
    total_ += n;
    return !lastLine_ || now - *lastLine_ >= period_;
  }

  // Takes the count not yet reported, for a line going out at `now`.
  uint64_t Take(TimePoint now) {
    lastLine_ = now;
    return std::exchange(unreported_, 0);
  }

  // When the events held back may be reported (meaningful once a line has gone out).
  TimePoint FlushAt() const { return lastLine_.value_or(TimePoint{}) + period_; }

  uint64_t Unreported() const { return unreported_; }
  uint64_t Total() const { return total_; }

 private:
  Duration period_;
  std::optional<TimePoint> lastLine_;
  uint64_t unreported_ = 0;
  uint64_t total_ = 0;
};

}  // namespace ahu::mqtt
