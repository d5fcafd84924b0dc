#pragma once
// The clock of every deadline and wait in the gateway's Asio layers (the TCP connections,
// the device sessions and server, the MQTT client): tcp::Timer runs on it. It is
// std::chrono::steady_clock. The tests' builds of these layers (the *_sim libraries, built
// with AHU_SIMULATED_TIME) put the simulated clock of base/sim_time in its place, one that
// moves only when a test moves it; the gateway itself is never built so.
#include <chrono>

#ifdef AHU_SIMULATED_TIME
#include "base/sim_time/clock.h"
#endif

namespace ahu::tcp {

#ifdef AHU_SIMULATED_TIME
using Clock = ahu::sim::SimClock;
#else
using Clock = std::chrono::steady_clock;
#endif

}  // namespace ahu::tcp
