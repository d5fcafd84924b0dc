#pragma once
// A unix datagram socket that plays systemd's part for sd_notify(3): bound to a fresh
// path, it receives what the notifier sends there (NOTIFY_SOCKET names the path).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/support-cpp/process.h"

namespace ahu::testing {

class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const std::filesystem::path& Path() const { return path_; }

  // The next message, or nothing when none came within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Messages until one holds `text` (returned), or nothing after `timeout`; those before
  // it go to `skipped` when given.
  std::optional<std::string> ReceiveHolding(const std::string& text,
                                            std::chrono::milliseconds timeout,
                                            std::string* skipped = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = Receive(left);
      if (!message) return std::nullopt;
      if (message->find(text) != std::string::npos) return message;
      if (skipped) *skipped += *message + "\n";
    }
  }

 private:
  support::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace ahu::testing
