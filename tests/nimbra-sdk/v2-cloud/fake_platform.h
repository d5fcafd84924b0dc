#pragma once
// A stand-in for the platform's HTTP API: answers registration and authentication.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets.h"

namespace cloudtest {

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();

  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  // What registration hands out.
  void SetDeviceId(int64_t id);
  // The token (hexadecimal text) for the n-th authentication, counted from 0.
  void SetTokens(std::function<std::string(int n)> token);
  void SetAccessAddr(std::string addr);

  int AuthCount() const;
  std::vector<std::string> IssuedTokens() const;  // in the order they were handed out

 private:
  void serve();
  void answer(int fd);
  std::string respond(const std::string& path);

  Listener listener_;
  mutable std::mutex mu_;
  int64_t deviceId_ = 255;
  std::function<std::string(int)> token_;
  std::string accessAddr_ = "127.0.0.1:1";
  std::vector<std::string> issued_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace cloudtest
