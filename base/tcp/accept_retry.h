#pragma once
// What the accept loop does about an accept that failed for a passing reason: running
// out of descriptors (EMFILE, ENFILE) or of kernel memory (ENOBUFS, ENOMEM), a client
// that gave up during the handshake (ECONNABORTED), a network error already pending on
// the new connection (ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
// EOPNOTSUPP, ENETUNREACH: accept(2) says to retry these as EAGAIN) or a firewall rule
// that refused it (EPERM). Ending the loop there would take every terminal offline for
// one bad connection; instead the loop waits a little and accepts again, and says so in
// the log no more than once a period.
#include <chrono>
#include <system_error>

#include "base/tcp/clock.h"

namespace ahu::tcp {

// What a failed accept is counted as (Listener::OnAcceptFailed).
enum class AcceptError { Descriptors, Memory, Aborted, Other };

struct AcceptRetryTimings {
  std::chrono::milliseconds firstWait{5};    // after the first failure in a row
  std::chrono::milliseconds maxWait{1000};   // the wait doubles up to this
  std::chrono::milliseconds logEvery{1000};  // at most one log record per this period
};

// Whether an accept error passes by itself, so that accepting again later may work.
bool IsTemporaryAcceptError(const std::error_code& ec);
// The kind it is counted under: EMFILE and ENFILE are descriptors, ENOBUFS and ENOMEM
// memory, ECONNABORTED aborted, anything else other.
AcceptError AcceptErrorKind(const std::error_code& ec);

// The waits between failed accepts: firstWait, doubling up to maxWait; a good accept
// starts the series again. Also decides which failures are logged.
class AcceptRetry {
 public:
  using Clock = tcp::Clock;

  explicit AcceptRetry(AcceptRetryTimings timings = {}) : timings_(timings) {}

  // The wait before the next accept, after a failure.
  std::chrono::milliseconds NextWait();
  // A connection was accepted: the next failure waits firstWait again.
  void Reset() { next_ = {}; }
  // Whether a failure at `now` is to be logged (the first one, then one per logEvery).
  bool ShouldLog(Clock::time_point now);

 private:
  AcceptRetryTimings timings_;
  std::chrono::milliseconds next_{};
  bool logged_ = false;
  Clock::time_point lastLog_{};
};

}  // namespace ahu::tcp
