#pragma once
// What the door's end-to-end tests share: the gateway binary with its status endpoint,
// and plain loopback sockets for terminals that connect from an address of their own and
// send what the test says, and what the gateway did with them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/support/e2e.h"
#include "tests/support/e2e_fixture.h"

namespace ahu::testing {

// The gateway binary (AHU_GATEWAY_BIN) against `platform`, with its status endpoint on a
// free port besides `settings`.
class GatewayWithStatus {
 public:
  GatewayWithStatus(const PlatformSim& platform, GatewaySettings settings)
      : statusPort_(FreePort()), gw_(AHU_GATEWAY_BIN, platform.url(), FreePort(), [&] {
          settings.serverLines.push_back("StatusAddr = \"127.0.0.1:" + std::to_string(statusPort_) +
                                         "\"");
          return settings;
        }()) {}

  // Whether its MQTT session and its status endpoint came up in time.
  ::testing::AssertionResult Up() {
    using namespace std::chrono_literals;
    if (!gw_.process().WaitForOutput(kOnline, 20s) ||
        !gw_.process().WaitForOutput("status endpoint listening on", 5s)) {
      return ::testing::AssertionFailure() << gw_.Stdout();
    }
    return ::testing::AssertionSuccess();
  }

  GatewayProcess& operator*() { return gw_; }
  GatewayProcess* operator->() { return &gw_; }
  HttpAnswer Get(const std::string& path) const {
    return HttpGet("http://127.0.0.1:" + std::to_string(statusPort_) + path);
  }
  double Metric(const std::string& series) const { return Sample(Get("/metrics").body, series); }

 private:
  int statusPort_;
  GatewayProcess gw_;
};

// A connection from `source` (any address of 127.0.0.0/8) to 127.0.0.1:`port`, which
// then sends `first` (nothing when empty); -1 when that failed.
inline int ConnectFrom(const char* source, int port, const std::string& first = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                    (first.empty() || ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) ==
                                          static_cast<ssize_t>(first.size()));
  if (!sent) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether anything listens on 127.0.0.1:`port`.
inline bool Accepting(int port) {
  const int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether the gateway has ended the connection (end of stream or reset), waiting at most
// `waitMs` for it to say so; bytes it wrote meanwhile do not count.
inline bool Ended(int fd, int waitMs = 0) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// "a.b.c.d:port" of the socket's own end.
inline std::string LocalAddress(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

}  // namespace ahu::testing
