#pragma once
// A stop request that blocking loops can wait on: Fire() sets a flag and makes Fd()
// readable for good, so every poll() that includes Fd() wakes at once.
#include <atomic>
#include <chrono>

namespace ahu::unitsim {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Fire();
  bool Fired() const { return fired_.load(); }
  int Fd() const { return fd_; }

  // Sleeps for the duration or until the signal fires; false when it fired.
  bool SleepFor(std::chrono::milliseconds duration) const;

 private:
  int fd_;
  std::atomic<bool> fired_{false};
};

}  // namespace ahu::unitsim
