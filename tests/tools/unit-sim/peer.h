#pragma once
// The gateway's side of the tests: a loopback listener and the accepted connections, with
// reads bounded in time so that a misbehaving simulator fails a test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ahu::testing {

using std::chrono::milliseconds;

class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer& operator=(Peer&& other) noexcept;
  ~Peer();

  bool Valid() const { return fd_ >= 0; }
  void Send(const std::vector<uint8_t>& bytes);
  // Up to n bytes: fewer when the time runs out or the connection ends.
  std::vector<uint8_t> ReadExactly(std::size_t n, milliseconds timeout);
  // Everything that arrives until the line has been quiet for `gap` after the first byte;
  // empty when nothing came within `timeout`.
  std::vector<uint8_t> ReadBurst(milliseconds timeout, milliseconds gap = milliseconds(100));
  // True when the other side closed within the time; pending bytes are read and dropped.
  bool WaitClosed(milliseconds timeout);
  // The other side has neither closed nor reset the connection so far.
  bool StillOpen();
  void Close();

 private:
  int fd_ = -1;
};

class Listener {
 public:
  // Bound to 127.0.0.1 on a free port; `listen` false leaves it bound only, so that
  // connection attempts are refused until Listen().
  explicit Listener(bool listen = true);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Listen();
  // An invalid Peer when nobody connected within the time.
  Peer Accept(milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace ahu::testing
