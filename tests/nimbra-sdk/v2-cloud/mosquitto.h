#pragma once
// A real mosquitto broker on a free loopback port, with its own configuration: anonymous
// clients allowed (the test's subscriber), one user checked against a password file.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cloudtest {

class Mosquitto {
 public:
  static bool Available();

  Mosquitto(const std::string& user, const std::string& password);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  bool Running() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string Address() const;
  std::string Log() const;  // the broker's log so far

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// mosquitto_sub on topic "s" at QoS 1: waits for its SUBACK, then collects payloads.
class Subscriber {
 public:
  Subscriber(uint16_t port, int count);
  ~Subscriber();
  bool Subscribed() const { return subscribed_; }
  // The next `count` payloads (fewer if the subscriber gave up after its time limit).
  std::vector<std::string> Payloads();

 private:
  FILE* pipe_ = nullptr;
  int count_;
  bool subscribed_ = false;
};

}  // namespace cloudtest
