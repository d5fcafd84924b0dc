#pragma once
// The far side of the benchmark: a mosquitto broker of its own on a free loopback port,
// and a mosquitto_sub on topic "s" whose output lines are counted as they arrive.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace reportbench {

class LocalBroker {
 public:
  LocalBroker();   // writes the configuration into a fresh temporary folder
  ~LocalBroker();  // stops the broker and removes the folder
  LocalBroker(const LocalBroker&) = delete;
  LocalBroker& operator=(const LocalBroker&) = delete;

  // Starts /usr/sbin/mosquitto and waits until it takes connections.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(5));
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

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

// Ends a child started by this tool and waits for it.
void StopChild(pid_t& pid);

}  // namespace reportbench
