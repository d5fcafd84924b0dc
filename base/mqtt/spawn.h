#pragma once
// Starts a task of the client on the io_context. An exception escaping a task is a bug,
// so it is rethrown out of io_context::run() rather than dropped.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace ahu::mqtt {

inline void RethrowFailure(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

template <class Awaitable>
void Spawn(const asio::any_io_executor& ex, Awaitable task) {
  asio::co_spawn(ex, std::move(task), RethrowFailure);
}

}  // namespace ahu::mqtt
