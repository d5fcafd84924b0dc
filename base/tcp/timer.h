#pragma once
// A steady timer bound to the io_context's own executor. Asio's usual timer carries a
// polymorphic executor of 56 bytes; this one 8. With timers per terminal and a hundred
// thousand terminals, that counts. For callback handlers on an io_context only.
#include <asio/any_io_executor.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <chrono>

namespace ahu::tcp {

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// The io_context executor that `executor` wraps; a logic_error for any other kind.
asio::io_context::executor_type ContextExecutor(const asio::any_io_executor& executor);

}  // namespace ahu::tcp
