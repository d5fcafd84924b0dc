/*
 * Answers registration and authentication requests with canned JSON, chosen by how the request
 * path ends; other paths get a body with code 404. The HTTP handler and the setters share one
 * mutex, so a test can change an answer while the server runs.
 */
#include "fake_platform.h"

#include <fmt/format.h>

namespace ahu::testing {

FakePlatform::FakePlatform() : token_([](int) { return std::string("0a1b"); }) {
  server_.SetHandler([this](const Request& request) { return Json(respond(request.target)); });
}

void FakePlatform::SetDeviceId(int64_t id) {
  std::lock_guard lock(mu_);
  deviceId_ = id;
}

void FakePlatform::SetTokens(std::function<std::string(int)> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakePlatform::SetAccessAddr(std::string addr) {
  std::lock_guard lock(mu_);
  accessAddr_ = std::move(addr);
}

int FakePlatform::AuthCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(issued_.size());
}

std::vector<std::string> FakePlatform::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::string FakePlatform::respond(const std::string& path) {
  std::lock_guard lock(mu_);
  if (path.ends_with("/v1/devices/registration")) {
    return fmt::format(
        R"({{"code":0,"message":"ok","data":{{"device_id":{},)"
        R"("device_secret":"s3cret","device_key":"key","device_identifier":"ident"}}}})",
        deviceId_);
  }
  if (path.ends_with("/v1/devices/authentication")) {
    // The argument is the number of tokens issued before this one, so the first call gets 0. The
    // function runs with mu_ held and must not call this object's locking methods, since
    // std::mutex is not recursive.
    issued_.push_back(token_(static_cast<int>(issued_.size())));
    return fmt::format(
        R"({{"code":0,"message":"ok","data":{{"access_token":"{}","access_addr":"{}"}}}})",
        issued_.back(), accessAddr_);
  }
  return R"({"code":404,"message":"no such path"})";
}

}  // namespace ahu::testing
