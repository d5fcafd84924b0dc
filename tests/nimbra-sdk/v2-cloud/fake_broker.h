#pragma once
// A scripted MQTT 3.1.1 broker for one client at a time: records what the client sends
// and delivers what the test hands it, without any subscription.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"

namespace cloudtest {

class FakeBroker {
 public:
  struct Connect {
    std::string protocol;
    int level = 0;
    uint8_t flags = 0;
    uint16_t keepAlive = 0;
    std::string clientId;
    std::optional<std::string> username;
    std::optional<std::string> password;
  };
  struct Publish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
  };

  explicit FakeBroker(bool ipv6 = false);
  ~FakeBroker();

  // "127.0.0.1:<port>" or "[::1]:<port>", as the platform would hand it out.
  std::string Address() const;

  // CONNACK return code for the n-th CONNECT, counted from 0; 0 accepts.
  void SetConnack(std::function<uint8_t(int n)> code);
  // Whether the session of the n-th CONNECT, once accepted, is closed at once (as a broker
  // does when another client connects under the same id).
  void SetDropAfterConnack(std::function<bool(int n)> drop);
  // Delivers a message to the connected client; false when no session is up.
  bool Send(const std::string& topic, const std::string& payload, int qos = 1);
  // Closes the current connection without a DISCONNECT, as a failing network would.
  void DropConnection();

  std::vector<Connect> Connects() const;
  std::vector<Publish> Publishes() const;
  int Disconnects() const;
  int Subscribes() const;
  bool SessionUp() const;

 private:
  void serve();
  void session(int fd);
  bool handle(int fd, uint8_t type, uint8_t flags, const std::string& body);
  bool writePacket(int fd, uint8_t first, const std::string& body);
  static std::string frame(uint8_t first, const std::string& body);

  bool ipv6_;
  Listener listener_;
  mutable std::mutex mu_;
  std::mutex writeMu_;
  std::function<uint8_t(int)> connack_;
  std::function<bool(int)> dropAfterConnack_;
  std::vector<Connect> connects_;
  std::vector<Publish> publishes_;
  int disconnects_ = 0;
  int subscribes_ = 0;
  int fd_ = -1;  // the accepted session, -1 when none
  uint16_t nextId_ = 1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls `condition` until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace cloudtest
