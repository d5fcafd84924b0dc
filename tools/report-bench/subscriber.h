#pragma once
// The far side of the benchmark (with its broker, broker.h): a
// mosquitto_sub on topic "s" whose output lines are counted as they arrive.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace reportbench {

// mosquitto_sub -t s -q 1, line-buffered into a pipe. Payloads are JSON texts, which
// never hold a raw line feed, so each line is one message.
class Subscriber {
 public:
  explicit Subscriber(uint16_t port);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool Started() const { return pid_ > 0; }
  uint64_t Received() const { return received_.load(std::memory_order_acquire); }
  // When the latest message came in.
  std::chrono::steady_clock::time_point LastArrival() const;

 private:
  void readLoop();

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> lastArrivalNs_{0};
  std::thread reader_;
};

}  // namespace reportbench
