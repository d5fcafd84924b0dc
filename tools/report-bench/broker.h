#pragma once
// The benchmark's own mosquitto broker on a free loopback port, its configuration and log
// in a fresh temporary folder. Quiet (a packet log would cost the broker more than the
// gateway's messages), anonymous clients, and no cap on the subscriber's queue, so that a
// slow reader shows as late messages rather than lost ones.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace reportbench {

class Broker {
 public:
  Broker();   // writes the configuration; Start runs the broker
  ~Broker();  // stops the broker and removes the folder
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the broker and waits until it takes connections; false when it does not within
  // `limit` or ends first.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(5));

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool configured_ = false;
  pid_t pid_ = -1;
};

}  // namespace reportbench
