#pragma once
// Blocking loopback sockets for the stand-in servers of these tests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloudtest {

// A listening socket on 127.0.0.1 (or ::1) with a port picked by the kernel.
class Listener {
 public:
  explicit Listener(bool ipv6 = false);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // A connected socket, or -1 when nothing came within `wait` or the listener is closed.
  int Accept(std::chrono::milliseconds wait);
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads exactly `n` bytes; false on end of stream or error.
bool ReadExact(int fd, void* data, size_t n);
// Reads what is there (up to `max` bytes) within `wait`; empty on timeout, nullopt on end.
std::optional<std::string> ReadSome(int fd, size_t max, std::chrono::milliseconds wait);
bool WriteAll(int fd, std::string_view bytes);
void CloseSocket(int fd);

}  // namespace cloudtest
