#pragma once
// Waiting, on real time, for a condition that other threads or processes bring about. (An
// io_context the test runs itself is run with Loop, tests/support/run.h.)
#include <chrono>
#include <functional>
#include <thread>

namespace ahu::testing {

// Calls `condition` every `every` until it holds; false when `timeout` passes first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5),
                      std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace ahu::testing
