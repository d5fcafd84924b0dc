/*
 * Pairs an atomic flag with an eventfd, so that a stop request can both be tested and wake a poll.
 */
#include "stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ahu::unitsim {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopSignal::~StopSignal() { close(fd_); }

void StopSignal::Fire() {
  // The flag is set before the write, so a thread woken through the descriptor already sees
  // Fired() as true.
  if (fired_.exchange(true)) return;
  // Nobody reads the counter, so the descriptor stays readable from now on.
  const uint64_t one = 1;
  [[maybe_unused]] auto written = write(fd_, &one, sizeof one);
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) const {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!Fired()) {
    // A signal can cut poll short, so the time left is worked out again from the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd pfd{fd_, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return false;
}

}  // namespace ahu::unitsim
