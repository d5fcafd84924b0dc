#pragma once
// The far side of the benchmark (with its broker, tools/support-cpp/mosquitto.h): a
// mosquitto_sub on topic "s" whose output lines are counted as they arrive.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ahu::support {
class Process;
}

namespace reportbench {

// mosquitto_sub -t s -q 1, line-buffered into a pipe that a thread of this class reads
// (its standard output is not collected by Process). Payloads are JSON texts, which never
// hold a raw line feed, so each line is one message.
class Subscriber {
 public:
  // `tls`: the options of mosquitto_sub's TLS connection (--cafile, --cert, --key), with
  // `host` the name the broker's certificate carries.
  Subscriber(const std::string& host, uint16_t port, const std::vector<std::string>& tls = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool Started() const { return process_ != nullptr; }
  uint64_t Received() const { return received_.load(std::memory_order_acquire); }
  // When the latest message came in.
  std::chrono::steady_clock::time_point LastArrival() const;

 private:
  void readLoop();

  std::unique_ptr<ahu::support::Process> process_;
  int readFd_ = -1;
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> lastArrivalNs_{0};
  std::thread reader_;
};

}  // namespace reportbench
