#pragma once
// One accepted TCP connection, used by a single task at a time.
//
// Receiving follows one rule (Receive below), in two forms: a coroutine that hands back
// the bytes, and a callback form for an owner that keeps its own deadline (the device
// session). Neither allocates per call nor keeps a buffer between calls: the bytes are
// read into a scratch buffer of the thread and handed over from there; only the bytes of
// a burst that is still coming are held meanwhile, in a buffer lent by the thread.
//
// A read is made only when the socket may hold bytes: at the start, after the socket said
// it became readable, and after a read that left something in it. Every read says what it
// left (TCP_INQ: bytes, or an end of stream behind them), so a receive that finds the
// socket empty waits for its next readiness edge without touching the descriptor's
// registration (base/tcp/edge_wait.h): no system call of its own. Where the kernel cannot
// say, or the io_uring backend runs, the wait is Asio's; with epoll that re-arms the
// descriptor (one epoll_ctl, which also reports an end of stream that came behind bytes
// already read, which a read that left room could not tell).
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
  // Where the callback form of a receive ends. `bytes` are valid during the call only.
  class ReceiveListener {
   public:
    virtual void OnReceived(std::span<const uint8_t> bytes, std::error_code error) = 0;

   protected:
    ~ReceiveListener() = default;
  };

  explicit Connection(asio::ip::tcp::socket socket);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // "host:port" of the peer, an IPv6 host in brackets; empty once the socket is closed.
  std::string RemoteAddress() const;

  // Waits until `deadline` for bytes, then reads once (at most limits.firstRead bytes).
  // A read that filled its buffer is followed by further reads, each waiting at most
  // limits.burstGap, until one finds nothing in time or limits.maxReceive bytes are in.
  asio::awaitable<Received> Receive(Clock::time_point deadline, ReceiveLimits limits = {});

  // The same receive, ending in `listener` (perhaps before StartReceive returns). There
  // is no deadline of its own: when the owner's passes, it calls ExpireReceive. One
  // receive at a time; the listener must outlive it and must not throw.
  void StartReceive(ReceiveListener& listener, const ReceiveLimits& limits = {});
  // The owner's deadline has passed: a receive still waiting for its first bytes ends
  // with asio::error::timed_out; one that is taking in a burst goes on until the gap.
  void ExpireReceive();
  // Ends the receive under way without calling its listener.
  void AbandonReceive();
  // Between receives the connection goes on waiting for the socket to become readable,
  // so that the next receive knows at once; this ends that wait (the owner is done).
  void StopWaiting();

  // How many bytes wait in the socket to be read now, without reading them (FIONREAD);
  // 0 when none do, at the end of the stream, or when the socket cannot tell.
  std::size_t BytesWaiting() const;

  // Writes the whole frame once, with no retry. A frame that the socket takes at once
  // (the usual case for a few bytes) is written without waiting; the rest waits for room
  // in the socket until `deadline`, then the write fails with asio::error::timed_out (a
  // part of the frame may have gone out by then). The default deadline is none.
  asio::awaitable<std::error_code> Send(std::span<const uint8_t> frame,
                                        Clock::time_point deadline = Clock::time_point::max());
  // What Send does at once: writes what the socket takes without waiting; returns how
  // many bytes it took (a full socket is no error).
  std::size_t TrySend(std::span<const uint8_t> frame, std::error_code& error);

  // Closes the socket; errors are ignored. Safe to call more than once.
  void Close();
  bool IsOpen() const;

  // Runs `hook` once when the socket closes: at Close, or when the connection goes with
  // its socket still open. Hooks run newest first, on the thread that closes (any thread
  // that may touch the connection), and must not throw. For an owner that keeps count of
  // the connections open (a listener's cap, a count per source address).
  void OnClose(std::function<void()> hook);

  asio::ip::tcp::socket& Socket();

 private:
  // Bounds the socket operation about to start: at `until` it is cancelled.
  void armDeadline(Clock::time_point until);
  // The bounded operation has completed: whether the deadline cut it short.
  bool disarm();

  // The socket, the receive under way and the deadline of a write. The handlers of the
  // readiness wait and of a deadline may run after what they served has gone, even after
  // the connection has, so they reach this state only through a weak reference.
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ahu::tcp
