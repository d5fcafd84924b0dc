#pragma once
// The platform's HTTP API as far as the gateway needs it before MQTT: registration hands
// out an identity, every authentication a token and the local broker's address. It serves
// on 127.0.0.1 (a free port) from a thread of its own.
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace reportbench {

class Platform {
 public:
  explicit Platform(const std::string& brokerAddress);
  ~Platform();  // stops serving and joins the thread
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  bool Started() const { return port_ > 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace reportbench
