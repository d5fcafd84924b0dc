#pragma once
// For an event that can come in floods from any thread (connections refused, say): the
// first is logged at once, then at most one record per period, each carrying how many
// came since the record before. The events held back are told by the next record; the
// caller counts every event in its metrics as well. Times come from the caller, so the
// decisions are tested without waiting.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ahu::log {

class RateLimitedRecord {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit RateLimitedRecord(Duration period = std::chrono::seconds(1)) : period_(period) {}

  // Counts one event at `now` (any clock's time since its epoch). When a record may go
  // out, returns how many events it tells of (this one and those held back), else 0.
  uint64_t Count(Duration now) {
    std::lock_guard lock(mu_);
    ++held_;
    if (logged_ && now - last_ < period_) return 0;
    logged_ = true;
    last_ = now;
    const uint64_t told = held_;
    held_ = 0;
    return told;
  }

 private:
  std::mutex mu_;
  Duration period_;
  Duration last_{};
  bool logged_ = false;
  uint64_t held_ = 0;
};

// The tail of a record that tells of `told` events (what Count returned): nothing for one,
// "; N such since the last record" for more.
inline std::string SinceLastRecord(uint64_t told) {
  return told > 1 ? fmt::format("; {} such since the last record", told) : "";
}

}  // namespace ahu::log
