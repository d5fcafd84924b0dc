#pragma once
// When the next connection attempt goes: a plain class, told what happened and when.
//
//  - Failed attempts: the first attempt at once, then `retryFirst`, doubling after each
//    attempt that ends without a session up to `retryMax`, where it stays. An accepted
//    CONNACK starts them over: after that session is lost, the next attempt goes at once,
//    however long the outage before it was.
//  - Short sessions: a session lost within `stableSession` of its CONNACK (a broker that
//    accepts and drops at once, as when another client takes over our id) spaces the
//    attempts: the next one starts no sooner than `retryFirst` after the one before it
//    started, and every further short session in a row doubles that spacing, up to
//    `spacingMax`. A session that stays up longer ends the spacing. So such a broker is
//    tried after growing waits instead of once per round trip, and a broker that comes
//    back after an outage is tried at once.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/mqtt/timings.h"
#include "base/tcp/clock.h"

namespace ahu::mqtt {

class Schedule {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = tcp::Clock::time_point;

  explicit Schedule(const Timings& t)
      : first_(t.retryFirst),
        max_(std::max(t.retryFirst, t.retryMax)),
        stable_(t.stableSession),
        spacingMax_(std::max(t.retryFirst, t.spacingMax)) {}

  // How long to wait, from `now`, before the next attempt.
  Duration Wait(TimePoint now) const {
    Duration wait = failureWait_;
    if (spacing_.count() > 0 && started_) {
      const auto spaced = std::chrono::ceil<Duration>(*started_ + spacing_ - now);
      wait = std::max(wait, spaced);
    }
    return std::max(wait, Duration::zero());
  }

  // An attempt starts.
  void Attempted(TimePoint now) { started_ = now; }
  // It ended without a session.
  void Failed() {
    failureWait_ = failureWait_.count() == 0 ? first_ : std::min(failureWait_ * 2, max_);
  }
  // The broker accepted the attempt's CONNECT.
  void Up(TimePoint now) {
    failureWait_ = Duration::zero();
    upAt_ = now;
  }
  // The session that Up began is lost.
  void Lost(TimePoint now) {
    if (now - upAt_ >= stable_) {
      spacing_ = Duration::zero();
    } else {
      spacing_ = spacing_.count() == 0 ? first_ : std::min(spacing_ * 2, spacingMax_);
    }
  }

 private:
  Duration first_;
  Duration max_;
  Duration stable_;
  Duration spacingMax_;
  Duration failureWait_{0};
  Duration spacing_{0};
  std::optional<TimePoint> started_;
  TimePoint upAt_{};
};

}  // namespace ahu::mqtt
