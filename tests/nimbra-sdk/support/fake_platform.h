#pragma once
// A stand-in for the platform's HTTP API: answers registration and authentication.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server/server.h"

namespace ahu::testing {

class FakePlatform {
 public:
  FakePlatform();

  std::string BaseUrl() const { return server_.Url(); }  // "http://127.0.0.1:<port>"

  // What registration hands out.
  void SetDeviceId(int64_t id);
  // The token (hexadecimal text) for the n-th authentication, counted from 0.
  void SetTokens(std::function<std::string(int n)> token);
  void SetAccessAddr(std::string addr);

  int AuthCount() const;
  std::vector<std::string> IssuedTokens() const;  // in the order they were handed out

 private:
  std::string respond(const std::string& path);

  mutable std::mutex mu_;
  int64_t deviceId_ = 255;
  std::function<std::string(int)> token_;
  std::string accessAddr_ = "127.0.0.1:1";
  std::vector<std::string> issued_;
  Server server_;  // last: its threads stop before what they answer from goes
};

}  // namespace ahu::testing
