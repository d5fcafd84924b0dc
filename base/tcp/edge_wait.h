#pragma once
// A wait for a socket to become readable that leaves its registration with the epoll
// reactor as it is. Asio registers every socket once, edge-triggered, and re-arms it with
// an epoll_ctl on each async_wait, so that a wait started after the socket became
// readable still sees it; a terminal connection waits once per poll round, and that call
// is the one system call of its round that a bare epoll loop does not make.
//
// This wait is queued on the descriptor without re-arming, and ends at the next edge: the
// next bytes, end of stream or error that reach the socket after it was found empty. So
// it is correct only when the socket is known to hold nothing, neither bytes nor an end
// of stream (the owner's last read said so: TCP_INQ, see connection.cpp); otherwise the
// edge may have come already and the wait would not end.
//
// For an io_context that one thread runs (as every io_context of the gateway): the wait
// is armed right after the reactor queues it, which another thread's reactor run could
// come between.
//
// Built on Asio's epoll reactor (asio/detail, 1.22): where another one runs (the io_uring
// backend, AHU_IO_URING), kAvailable is false and the owner uses async_wait, which costs
// no epoll_ctl there.
#include <asio/ip/tcp.hpp>
#include <memory>
#include <system_error>

namespace ahu::tcp {

// A socket whose reactor registration EdgeWait can reach.
class EdgeSocket : public asio::ip::tcp::socket {
 public:
  explicit EdgeSocket(asio::ip::tcp::socket&& socket) : asio::ip::tcp::socket(std::move(socket)) {}

  static const bool kAvailable;

 private:
  friend class EdgeWait;
};

class EdgeWait {
 public:
  // `done(owner, ec)` runs on the socket's io thread when the wait ends: an edge (no
  // error), or asio::error::operation_aborted when the socket's operations were
  // cancelled or it was closed. It does not run when the io_context goes first.
  using Done = void (*)(void* owner, const std::error_code& ec);

  EdgeWait(void* owner, Done done);
  ~EdgeWait();
  EdgeWait(const EdgeWait&) = delete;
  EdgeWait& operator=(const EdgeWait&) = delete;

  // Queues the wait on `socket`. `keep` (what owns this wait) is held until it ends, so
  // that the wait never outlives its owner; close or cancel the socket to end it early.
  // One wait at a time.
  void Start(EdgeSocket& socket, std::shared_ptr<void> keep);
  bool Pending() const;

 private:
  struct Op;
  std::unique_ptr<Op> op_;
  void* owner_;
  Done done_;
};

}  // namespace ahu::tcp
