#pragma once
// A failure that a session meets at every exchange (a terminal whose unit does not answer
// gets "接收指令超时" at every poll) collapsed, as Server.RepeatedErrors = "collapse" asks:
// the first failure of a run is logged in full, then at most one summary per span,
// "接收指令超时 repeated N times" (N: the failures since the last line), and one line when
// the run ends because the unit answered again. One per session; the session gives the
// time, nothing here reads a clock.
#include <cstdint>

#include "base/tcp/clock.h"

namespace ahu::server {

class RepeatedErrors {
 public:
  using Clock = tcp::Clock;

  enum class Line : uint8_t { full, none, summary };
  struct Decision {
    Line line;
    uint32_t repeated = 0;  // summary: the failures since the last line written
  };

  // One more failure at `now`; summaries at most once per `span`.
  Decision Failed(Clock::time_point now, Clock::duration span);
  // The exchange went well: the run of failures, if any, is over. Its length, or 0.
  uint32_t Ended();

 private:
  Clock::time_point lastLine_{};
  uint32_t run_ = 0;        // failures in a row
  uint32_t sinceLine_ = 0;  // of them, since the last line written
};

}  // namespace ahu::server
