/*
 * Unwraps a type-erased executor to the io_context executor inside it, throwing std::logic_error
 * when it holds another type.
 */
#include "base/tcp/timer.h"

#include <stdexcept>

namespace ahu::tcp {

asio::io_context::executor_type ContextExecutor(const asio::any_io_executor& executor) {
  if (const auto* direct = executor.target<asio::io_context::executor_type>()) return *direct;
  throw std::logic_error("tcp::Timer needs an io_context executor");
}

}  // namespace ahu::tcp
