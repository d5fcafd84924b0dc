#pragma once
// Waits before connection attempts: the first at once, then `first`, doubling after each
// failure up to `max`, where it stays. Reset once a session has stayed up for a while
// (Timings::stableSession): a session lost sooner counts as one more failure.
#include <algorithm>
#include <chrono>

namespace ahu::mqtt {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  Backoff(Duration first, Duration max) : first_(first), max_(std::max(first, max)) {}

  // The wait before the next attempt.
  Duration Next() {
    const Duration wait = next_;
    next_ = next_.count() == 0 ? first_ : std::min(next_ * 2, max_);
    return wait;
  }

  void Reset() { next_ = Duration::zero(); }

 private:
  Duration first_;
  Duration max_;
  Duration next_{0};
};

}  // namespace ahu::mqtt
