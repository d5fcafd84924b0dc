/*
 * Wraps blocking loopback TCP sockets: a listener hands out connected descriptors, and free
 * functions read, write and close them. Waiting is bounded by poll in the accept and partial-read
 * paths, while the exact read and full write block until done or failed. The caller owns each
 * accepted descriptor and has to close it.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cloudtest {

Listener::Listener(bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Large enough for either address family. The port stays 0, so bind lets the kernel choose, and
  // getsockname writes the choice back here.
  sockaddr_storage storage{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Makes a second call harmless, as when the destructor follows an explicit Close.
    fd_ = -1;
  }
}

int Listener::Accept(std::chrono::milliseconds wait) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both come back as -1.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool ReadExact(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    // TCP may deliver less than asked: with n = 10 and 4 bytes received, p moves on 4 and 6
    // remain.
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream part-way also fails, with the bytes read so far already in data.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::string> ReadSome(int fd, size_t max, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // An empty string means only that nothing came in time; a closed peer makes poll report readable
  // and recv return 0, giving nullopt below.
  if (ready == 0) return std::string();
  if (ready < 0) return std::nullopt;
  std::string buf(max, '\0');
  ssize_t got = ::recv(fd, buf.data(), max, 0);
  if (got <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(got));
  return buf;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void CloseSocket(int fd) {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace cloudtest
