#pragma once
// A real mosquitto broker for tests and benchmarks: its own configuration in a fresh
// temporary folder and a free loopback port. What differs between users is in
// MosquittoOptions: how much the broker logs, who it lets in, TLS, further settings.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/support-cpp/process.h"

namespace ahu::support {

struct MosquittoOptions {
  enum class Logging {
    Packets,  // every packet and connection (log_type all), for tests that read Log()
    Errors,   // errors only: a packet log would cost a busy broker more than its traffic
  };
  Logging logging = Logging::Packets;
  // When set, this user name is checked against a password file holding this password.
  std::string user{};
  std::string password{};
  // With a user set: whether clients without a user name are let in as well (without a
  // user, anonymous clients are always let in).
  bool alsoAnonymous = false;
  // TLS listener: the broker's certificate and key, the CA that signs client certificates,
  // and whether a client certificate is required.
  std::string certFile{}, keyFile{}, caFile{};
  bool requireClientCertificate = false;
  // Further configuration lines, written as they stand.
  std::vector<std::string> extraConfig{};
};

class Mosquitto {
 public:
  // Whether the broker and mosquitto_passwd are installed.
  static bool Available();

  // Writes the configuration (and password file); Start runs the broker.
  explicit Mosquitto(MosquittoOptions options = {});
  ~Mosquitto();  // stops the broker and removes the folder
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits until it takes connections; false when it does not within
  // `limit` or ends first. After Stop it starts again on the same port.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends the broker (SIGTERM) and waits for it; nothing when it does not run.
  void Stop();

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }
  // The broker's log so far.
  std::string Log() const;

 private:
  bool writeConfig() const;

  MosquittoOptions options_;
  std::string dir_;
  uint16_t port_ = 0;
  bool configured_ = false;
  std::unique_ptr<Process> process_;
};

}  // namespace ahu::support
