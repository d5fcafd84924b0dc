#pragma once
// A real mosquitto broker for the tests: its own configuration in a temporary folder, a
// free loopback port, and a log with every packet (log_type all) that tests can read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/base/mqtt/process.h"

namespace ahu::mqtt::test {

struct BrokerSetup {
  // When set, only this user name and password are let in.
  std::string user{};
  std::string password{};
  // TLS listener: the broker's certificate and key, the CA that signs client certificates,
  // and whether a client certificate is required.
  std::string certFile{}, keyFile{}, caFile{};
  bool requireClientCertificate = false;
};

class Mosquitto {
 public:
  explicit Mosquitto(BrokerSetup setup = {});
  ~Mosquitto();

  // Starts the broker and waits until it takes connections; false when it does not.
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  std::string Log() const;

 private:
  void WriteConfig() const;

  BrokerSetup setup_;
  std::string dir_;
  uint16_t port_;
  std::unique_ptr<Process> process_;
};

bool HaveMosquitto();

}  // namespace ahu::mqtt::test
