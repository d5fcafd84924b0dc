/*
 * Connects and writes on non-blocking sockets, and turns each would-block result into a poll that
 * also watches the stop descriptor. ConnectTcp resolves the host and hands its addresses to
 * ConnectOne one by one until one connects. WriteAll uses the same WaitFor when the descriptor has
 * no room. Failures come back as -1 or false with the reason in `error`.
 */
#include "net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ahu::unitsim {
namespace {

// Waits until fd is ready for `events`; false when the stop signal fired or time ran out.
bool WaitFor(int fd, short events, int timeoutMs, const StopSignal& stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop.Fd(), POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // Stop wins when both descriptors are ready. An error or hang-up on fd also counts as ready,
    // so the caller's next call on it finds the cause.
    return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

int ConnectOne(const addrinfo& ai, std::chrono::milliseconds timeout, const StopSignal& stop,
               std::string& error) {
  const int fd =
      socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int rc = connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc < 0 && errno == EINPROGRESS) {
    if (!WaitFor(fd, POLLOUT, static_cast<int>(timeout.count()), stop)) {
      error = stop.Fired() ? "stopped" : "connect timed out";
      close(fd);
      return -1;
    }
    // Writability only says that the attempt has ended; SO_ERROR tells how. It goes into errno so
    // that the shared failure branch below can format it.
    int soError = 0;
    socklen_t len = sizeof soError;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    errno = soError;
    rc = soError == 0 ? 0 : -1;
  }
  if (rc < 0) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  // The registration packet and each answer must leave as bursts of their own.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               const StopSignal& stop, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The timeout applies to each address afresh, and `error` keeps the reason of the last one
    // tried.
    if (const int fd = ConnectOne(*ai, timeout, stop, error); fd >= 0) return fd;
    if (stop.Fired()) break;
  }
  return -1;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes, const StopSignal& stop, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No time limit here: room, an error on fd or the stop signal ends the wait.
      if (WaitFor(fd, POLLOUT, -1, stop)) continue;
      error = "stopped";
      return false;
    }
    error = n < 0 ? std::strerror(errno) : "nothing written";
    return false;
  }
  return true;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace ahu::unitsim
