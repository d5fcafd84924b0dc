#pragma once
// A timer on tcp::Clock bound to the io_context's own executor. Asio's usual timer carries
// a polymorphic executor of 56 bytes; this one 8. With timers per terminal and a hundred
// thousand terminals, that counts. For callback handlers on an io_context only.
//
// Every timer of the Asio layers is this one, so that the tests' builds can run them on
// simulated time (see base/tcp/clock.h).
#include <asio/any_io_executor.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>

#include "base/tcp/clock.h"

#ifdef AHU_SIMULATED_TIME
#include "base/sim_time/timer.h"
#endif

namespace ahu::tcp {

using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

// The io_context executor that `executor` wraps; a logic_error for any other kind.
inline asio::io_context::executor_type ContextExecutor(const asio::any_io_executor& executor) {
  if (const auto* direct = executor.target<asio::io_context::executor_type>()) return *direct;
  throw std::logic_error("tcp::Timer needs an io_context executor");
}

}  // namespace ahu::tcp
