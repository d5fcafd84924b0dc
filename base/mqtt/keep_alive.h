#pragma once
// Keep-alive decisions for one connection, on a clock the caller passes in (so they can be
// tested without waiting). The caller reports traffic and asks, at every check, what to do.
#include <chrono>
#include <optional>

#include "base/tcp/clock.h"

namespace ahu::mqtt {

class KeepAlive {
 public:
  using Clock = tcp::Clock;
  using TimePoint = Clock::time_point;
  using Duration = std::chrono::milliseconds;

  enum class Action { None, SendPing, Lost };

  // A keepAlive of zero switches pinging off.
  KeepAlive(Duration keepAlive, Duration pingLimit, TimePoint now)
      : keepAlive_(keepAlive), pingLimit_(pingLimit), lastSent_(now), lastReceived_(now) {}

  void PacketSent(TimePoint t) { lastSent_ = t; }
  void PacketReceived(TimePoint t) { lastReceived_ = t; }
  void PingSent(TimePoint t) { pingSince_ = t; }
  void PingAnswered() { pingSince_.reset(); }
  bool PingOutstanding() const { return pingSince_.has_value(); }

  // A ping answered within the limit keeps the connection; one outstanding for the limit
  // or longer loses it. Otherwise ping once keepAlive has passed since the last packet
  // either way: the broker counts from the last packet it received from us, and our own
  // silence detection from the last packet we received.
  Action Check(TimePoint now) const {
    if (pingSince_) return now - *pingSince_ >= pingLimit_ ? Action::Lost : Action::None;
    if (keepAlive_.count() <= 0) return Action::None;
    if (now - lastSent_ >= keepAlive_ || now - lastReceived_ >= keepAlive_) {
      return Action::SendPing;
    }
    return Action::None;
  }

 private:
  Duration keepAlive_;
  Duration pingLimit_;
  TimePoint lastSent_;
  TimePoint lastReceived_;
  std::optional<TimePoint> pingSince_;
};

}  // namespace ahu::mqtt
