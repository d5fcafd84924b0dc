/*
 * Plays the accepting end of TCP connections on loopback. Listener binds a port chosen by the
 * system and wraps each accepted descriptor in a Peer, which is move-only and closes it on
 * destruction. Peer's timed reads go through poll before recv, so running out of time gives a
 * short, empty or false result, whereas a failed send, bind, listen or accept throws
 * std::system_error.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ahu::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Rounds up, so 0.3 ms left becomes a wait of 1 ms and not a busy loop of zero waits. A deadline
// already past gives 0, because poll would take a negative timeout as no limit.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(0, left));
}

// Also true on hang-up or a socket error, so the recv that follows is what tells data from the
// end.
bool Readable(int fd, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeoutMs) > 0;
}

}  // namespace

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    // Leaves the source without a descriptor, so it is closed once, by its new owner.
    other.fd_ = -1;
  }
  return *this;
}

Peer::~Peer() { Close(); }

void Peer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Peer::Send(const std::vector<uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end the
  // whole test program.
  if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    Fail("send");
  }
}

std::vector<uint8_t> Peer::ReadExactly(std::size_t n, milliseconds timeout) {
  std::vector<uint8_t> bytes(n);
  std::size_t have = 0;
  const auto deadline = Clock::now() + timeout;
  while (have < n && Readable(fd_, MillisLeft(deadline))) {
    const ssize_t got = recv(fd_, bytes.data() + have, n - have, 0);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

std::vector<uint8_t> Peer::ReadBurst(milliseconds timeout, milliseconds gap) {
  std::vector<uint8_t> bytes;
  if (!Readable(fd_, static_cast<int>(timeout.count()))) return bytes;
  uint8_t buffer[1024];
  do {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  } while (Readable(fd_, static_cast<int>(gap.count())));
  return bytes;
}

bool Peer::WaitClosed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t buffer[1024];
  while (Readable(fd_, MillisLeft(deadline))) {
    // Unread data hides the end of the stream, so it is drained first. A reset counts as closed
    // too.
    if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

bool Peer::StillOpen() {
  uint8_t byte;
  // Peeking leaves the byte for a later read, and a result of 0 means an orderly close.
  const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

Listener::Listener(bool listen) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the port actually assigned has to be read back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (listen) Listen();
}

Listener::~Listener() { close(fd_); }

void Listener::Listen() {
  if (::listen(fd_, 16) != 0) Fail("listen");
}

Peer Listener::Accept(milliseconds timeout) {
  if (!Readable(fd_, static_cast<int>(timeout.count()))) return Peer();
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  return Peer(fd);
}

}  // namespace ahu::testing
