#pragma once
// At most `rate` events per second, and at most `burst` at once after a quiet time (a
// token bucket). Time is a parameter, so that the limit is tested without waiting.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ahu::store {

class RateLimit {
 public:
  using Micros = std::chrono::microseconds;

  // `rate` and `burst` at least 1; full at `now`.
  RateLimit(uint32_t rate, uint32_t burst, Micros now)
      : rate_(std::max<uint32_t>(rate, 1)),
        capacity_(int64_t{std::max<uint32_t>(burst, 1)} * kOne),
        credit_(capacity_),
        last_(now) {}

  // Takes as many of `wanted` events as may happen at `now`, and returns that number.
  std::size_t Take(Micros now, std::size_t wanted) {
    refill(now);
    const auto n = std::min<std::size_t>(wanted, static_cast<std::size_t>(credit_ / kOne));
    credit_ -= static_cast<int64_t>(n) * kOne;
    return n;
  }

  // The earliest time at which `count` events (at most the burst) may happen.
  Micros When(std::size_t count) const {
    const int64_t need = std::min<int64_t>(static_cast<int64_t>(count) * kOne, capacity_) - credit_;
    if (need <= 0) return last_;
    return last_ + Micros((need + rate_ - 1) / rate_);
  }

 private:
  // Credit is counted in millionths of an event: a microsecond adds `rate_` of them.
  static constexpr int64_t kOne = 1'000'000;

  void refill(Micros now) {
    if (now <= last_) return;
    // Bounded first, so that a long quiet time cannot overflow the product.
    const int64_t elapsed = std::min<int64_t>((now - last_).count(), capacity_ / rate_ + 1);
    credit_ = std::min(capacity_, credit_ + elapsed * rate_);
    last_ = now;
  }

  int64_t rate_;
  int64_t capacity_;
  int64_t credit_;
  Micros last_;
};

}  // namespace ahu::store
