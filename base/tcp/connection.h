#pragma once
// One accepted TCP connection, used by a single task at a time.
//
// Receive keeps no buffer between calls: each call reads into a buffer of its own that
// it hands back, sized to what the first read may take (limits.firstRead) while it waits
// and grown only when a burst follows.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/tcp/clock.h"

namespace ahu::tcp {

struct Received {
  std::vector<uint8_t> bytes;
  // asio::error::timed_out: nothing arrived by the deadline (no bytes then);
  // asio::error::eof: the peer ended the stream; anything else: the read failed.
  // End of stream and errors may come together with bytes read before them.
  std::error_code error;
};

struct ReceiveLimits {
  std::size_t firstRead = 128;    // a first read this full means more may be on its way
  std::size_t maxReceive = 4096;  // one receive never takes more; the rest waits in the socket
  std::chrono::milliseconds burstGap{1};  // how long a follow-up read waits for more bytes
};

class Connection {
 public:
  explicit Connection(asio::ip::tcp::socket socket);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // "host:port" of the peer, an IPv6 host in brackets; empty once the socket is closed.
  std::string RemoteAddress() const;

  // Waits until `deadline` for bytes, then reads once (at most limits.firstRead bytes).
  // A read that filled its buffer is followed by further reads, each waiting at most
  // limits.burstGap, until one finds nothing in time or limits.maxReceive bytes are in.
  // The system calls are few: one read per chunk of bytes, and one more only when the
  // burst may go on (a readiness wait costs none).
  asio::awaitable<Received> Receive(Clock::time_point deadline, ReceiveLimits limits = {});

  // Writes the whole frame once, with no retry. A frame that the socket takes at once
  // (the usual case for a few bytes) is written without waiting; the rest waits for room
  // in the socket until `deadline`, then the write fails with asio::error::timed_out (a
  // part of the frame may have gone out by then). The default deadline is none.
  asio::awaitable<std::error_code> Send(std::span<const uint8_t> frame,
                                        Clock::time_point deadline = Clock::time_point::max());

  // Closes the socket; errors are ignored. Safe to call more than once.
  void Close();
  bool IsOpen() const;

  asio::ip::tcp::socket& Socket();

 private:
  // One read of at most `count` bytes appended to `out`, waiting until `until` for
  // bytes to come; timed_out (nothing appended) when the time ran out first.
  asio::awaitable<std::error_code> readUntil(std::vector<uint8_t>& out, std::size_t count,
                                             Clock::time_point until);
  // One non-blocking read appended to `out`, at most `count` bytes; would_block when
  // nothing is there.
  std::error_code readSome(std::vector<uint8_t>& out, std::size_t count);
  // Bounds the socket operation about to start: at `until` it is cancelled.
  void armDeadline(Clock::time_point until);
  // The bounded operation has completed: whether the deadline cut it short.
  bool disarm();

  // The socket and the deadline of the read or write under way. A deadline's handler may
  // run after the operation it bounded has completed, even after the connection has
  // gone, so it reaches this state only through a weak reference.
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ahu::tcp
