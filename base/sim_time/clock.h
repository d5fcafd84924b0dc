#pragma once
// Simulated time, for the test builds of the layers that wait (the *_sim libraries, built
// with AHU_SIMULATED_TIME): base/tcp/clock.h makes this the clock of every deadline and
// wait there, and tcp::Timer a timer on it (sim_time/timer.h). The time stands still until
// its driver moves it (the tests' Loop jumps it to the next timer once nothing else can
// happen), so a keep-alive of 30 s or a reconnection wait of 10 min takes no time, and
// every duration is exact. One clock for the whole process; any thread may
// read it. Compiled only into test builds (AHU_TESTS); the gateway never runs on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>

namespace ahu::sim {

struct SimClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<SimClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(duration(Ticks().load(std::memory_order_acquire)));
  }

  // Where the time starts: far enough from the epoch that a time point minus any duration
  // a test uses stays meaningful.
  static constexpr duration kStart = std::chrono::hours(1000);

 private:
  friend class SimTimers;
  static std::atomic<rep>& Ticks() {
    static std::atomic<rep> ticks{kStart.count()};
    return ticks;
  }
};

// A simulated time point as test output shows it: the time since the clock started.
inline void PrintTo(const SimClock::time_point& t, std::ostream* os) {
  *os << "start+" << std::chrono::duration<double>(t.time_since_epoch() - SimClock::kStart).count()
      << "s";
}

}  // namespace ahu::sim
