/*
 * Lets ordinary code call a coroutine like a function: the completion handler stores the value or
 * the exception, and the loop turns the io_context until it has.
 */
#pragma once
// Runs one coroutine on an io_context until it finishes (or a time limit passes).
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace ahu::testing {

template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  // After an exception `value` is only a default-made T, so it is not kept.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    // A context that ran out of work is stopped, and run_one_for would return at once without
    // this.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*result);
}

}  // namespace ahu::testing
