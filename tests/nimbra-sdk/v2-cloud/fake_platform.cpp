/*
 * Plays the HTTP server on its own thread: it accepts one loopback connection at a time, reads the
 * request to its end, picks a JSON reply by the path's suffix and closes the socket. Setters and
 * getters called from a test's thread share their state with that thread under one mutex, so a new
 * setting applies from the next reply composed.
 */
#include "fake_platform.h"

#include <fmt/format.h>
#include <strings.h>

namespace cloudtest {

using namespace std::chrono_literals;

FakePlatform::FakePlatform() : token_([](int) { return std::string("0a1b"); }) {
  thread_ = std::thread([this] { serve(); });
}

FakePlatform::~FakePlatform() {
  // Noticed only between connections: after an accept wait of up to 20 ms, or once the request in
  // hand is done.
  stop_ = true;
  thread_.join();
}

std::string FakePlatform::BaseUrl() const {
  return fmt::format("http://127.0.0.1:{}", listener_.port());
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

void FakePlatform::serve() {
  while (!stop_) {
    int fd = listener_.Accept(20ms);
    if (fd < 0) continue;
    answer(fd);
    CloseSocket(fd);
  }
}

// One request per connection (the client sends "Connection: close").
void FakePlatform::answer(int fd) {
  std::string request;
  size_t headerEnd;
  while ((headerEnd = request.find("\r\n\r\n")) == std::string::npos) {
    auto more = ReadSome(fd, 4096, 2s);
    if (!more || more->empty()) return;
    request += *more;
  }
  size_t length = 0;
  // Starts at the end of the request line and stops at the blank line, so body text is never taken
  // for a header.
  for (size_t at = request.find("\r\n"); at < headerEnd; at = request.find("\r\n", at + 2)) {
    static constexpr char kName[] = "content-length:";
    if (strncasecmp(request.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
      length = std::stoul(request.substr(at + 2 + sizeof kName - 1));
    }
  }
  // The body is unused but still read: closing a socket with unread bytes can reset the connection
  // and lose the reply.
  while (request.size() < headerEnd + 4 + length) {
    auto more = ReadSome(fd, 4096, 2s);
    if (!more || more->empty()) return;
    request += *more;
  }
  const auto space = request.find(' ');
  const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
  const std::string body = respond(path);
  WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                           body.size(), body));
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
    // The size before the push is the index, 0 for the first call. The function runs under the
    // mutex, so it must not call back into this object.
    issued_.push_back(token_(static_cast<int>(issued_.size())));
    return fmt::format(
        R"({{"code":0,"message":"ok","data":{{"access_token":"{}","access_addr":"{}"}}}})",
        issued_.back(), accessAddr_);
  }
  // The 404 is in the JSON only; the HTTP status stays 200.
  return R"({"code":404,"message":"no such path"})";
}

}  // namespace cloudtest
