/*
 * Answers the gateway's two HTTP calls with fixed JSON texts built in the constructor, which then
 * binds a port and starts the serving thread that the destructor ends.
 */
#include "tools/report-bench/platform.h"

#include <httplib.h>

namespace reportbench {

Platform::Platform(const std::string& brokerAddress)
    : server_(std::make_unique<httplib::Server>()) {
  const std::string registered =
      R"({"code":0,"message":"","data":{"device_id":4660,"device_secret":"bench-secret",)"
      R"("device_key":"bench-key","device_identifier":"report-bench"}})";
  const std::string authenticated = R"({"code":0,"message":"","data":{"access_token":"0a1b2c3d",)"
                                    R"("access_addr":")" +
                                    brokerAddress + R"("}})";
  // The handlers capture copies of the texts, as they run after the constructor's locals are gone.
  server_->Post("/v1/devices/registration",
                [registered](const httplib::Request&, httplib::Response& response) {
                  response.set_content(registered, "application/json");
                });
  server_->Post("/v1/devices/authentication",
                [authenticated](const httplib::Request&, httplib::Response& response) {
                  response.set_content(authenticated, "application/json");
                });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A failed bind starts no thread, hence the joinable check in the destructor.
  if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
}

Platform::~Platform() {
  // Must precede the join: it makes listen_after_bind return.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace reportbench
