#include "base/tcp/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "base/log/log.h"
#include "base/tcp/address.h"

namespace ahu::tcp {

using asio::ip::tcp;

namespace {

// listen(2) cuts any backlog down to net.core.somaxconn, so asking for the largest one
// gets the system's maximum, which may be well above SOMAXCONN. A reconnection storm of
// thousands of terminals then waits in the kernel instead of being refused.
constexpr int kLargestBacklog = 1 << 30;

// Connections taken in one go after an accept; the rest wait for the next turn, so that
// a storm does not hold up everything else either.
constexpr int kAcceptBatch = 256;

}  // namespace

Listener::Listener(const asio::any_io_executor& executor, std::string address, Handler handler,
                   AcceptRetryTimings retry, ListenerOptions options)
    : acceptor_(executor),
      address_(std::move(address)),
      handler_(std::move(handler)),
      options_(options),
      retry_(retry),
      retryTimer_(ContextExecutor(executor)) {}

std::error_code Listener::listenOn(const tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options_.reusePort) {
    const int on = 1;
    if (::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      ec = std::error_code(errno, asio::error::get_system_category());
    }
  }
  // "::" should take IPv4 connections too; some systems refuse, then it is IPv6 only.
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    asio::error_code ignored;
    acceptor_.set_option(asio::ip::v6_only(false), ignored);
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(kLargestBacklog, ec);
  if (!ec) acceptor_.non_blocking(true, ec);  // the accepts must not wait
  if (!ec) protocol_ = endpoint.protocol();
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

asio::awaitable<std::error_code> Listener::Listen() {
  HostPort hp;
  if (auto ec = SplitHostPort(address_, hp)) co_return ec;

  std::vector<tcp::endpoint> candidates;
  asio::error_code ec;
  if (hp.host.empty()) {
    candidates = {{tcp::v6(), hp.port}, {tcp::v4(), hp.port}};
  } else if (auto literal = asio::ip::make_address(hp.host, ec); !ec) {
    candidates = {{literal, hp.port}};
  } else {
    tcp::resolver resolver(acceptor_.get_executor());
    const std::string port = std::to_string(hp.port);
    auto resolve = resolver.async_resolve(hp.host, port, tcp::resolver::passive,
                                          asio::redirect_error(asio::use_awaitable, ec));
    auto results = co_await std::move(resolve);
    if (ec) co_return ec;
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  if (closed_) co_return asio::error::operation_aborted;
  std::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : candidates) {
    last = listenOn(endpoint);
    if (!last) break;
  }
  co_return last;
}

asio::awaitable<std::error_code> Listener::Serve() {
  const asio::any_io_executor executor = acceptor_.get_executor();
  for (;;) {
    if (closed_) co_return asio::error::operation_aborted;
    const std::error_code ec = acceptWaiting();
    if (!ec) {
      // A whole batch was taken: the rest waits for the next turn of the loop.
      auto turn = asio::post(executor, asio::use_awaitable);
      co_await std::move(turn);
      continue;
    }
    if (ec == asio::error::would_block) {
      asio::error_code waitError;
      auto readable = acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                                           asio::redirect_error(asio::use_awaitable, waitError));
      co_await std::move(readable);
      if (closed_) co_return asio::error::operation_aborted;
      if (waitError) co_return waitError;
      continue;
    }
    if (closed_) co_return asio::error::operation_aborted;
    if (!IsTemporaryAcceptError(ec)) co_return ec;
    auto wait = waitAfterFailure(ec);
    co_await std::move(wait);
  }
}

// A reconnection storm fills the backlog far faster than one accept per turn of the
// event loop drains it, and every turn waits behind the polls of all the terminals
// already there: so what is waiting now is taken at once, a batch at a time. Returns the
// error that ended the batch (would_block: nothing more is waiting), or none when the
// batch is full.
std::error_code Listener::acceptWaiting() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (closed_) return asio::error::operation_aborted;
    std::error_code ec;
    const int fd = acceptOne(ec);
    if (fd < 0) return ec;
    retry_.Reset();
    if (options_.maxConnections != 0 &&
        open_->load(std::memory_order_relaxed) >= options_.maxConnections) {
      ::close(fd);
      if (onRefused_) onRefused_();
      continue;
    }
    start(fd);
  }
  return {};
}

// The accept itself, without Asio's, so that the connection's place is chosen only once
// there is a connection: an accept that finds nothing waiting takes no turn.
int Listener::acceptOne(std::error_code& ec) {
  for (;;) {
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    if (errno == EWOULDBLOCK) ec = asio::error::would_block;
    return -1;
  }
}

void Listener::start(int fd) {
  Placement place = place_ ? place_() : Placement{acceptor_.get_executor(), {}};
  asio::error_code ec;
  tcp::socket socket(place.executor);
  socket.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    if (place.closed) place.closed();
    return;
  }
  open_->fetch_add(1, std::memory_order_relaxed);
  Connection connection(std::move(socket));
  connection.OnClose([open = open_] { open->fetch_sub(1, std::memory_order_relaxed); });
  if (place.closed) connection.OnClose(std::move(place.closed));
  // The handler's coroutine owns its connection and runs where its socket belongs; the
  // accept loop does not wait for it.
  asio::co_spawn(place.executor, handler_(std::move(connection)), asio::detached);
}

asio::awaitable<void> Listener::waitAfterFailure(const std::error_code& ec) {
  if (onAcceptFailed_) onAcceptFailed_(AcceptErrorKind(ec));
  const auto wait = retry_.NextWait();
  if (retry_.ShouldLog(AcceptRetry::Clock::now())) {
    log::Errorf("accept tcp {}: {}; accepting again in {} ms", address_, ec.message(),
                wait.count());
  }
  retryTimer_.expires_after(wait);
  asio::error_code ignored;
  auto waitOp = retryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(waitOp);
}

void Listener::Close() {
  closed_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

tcp::endpoint Listener::LocalEndpoint() const {
  asio::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? tcp::endpoint{} : endpoint;
}

}  // namespace ahu::tcp
