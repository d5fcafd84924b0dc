#include "base/tcp/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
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
                   AcceptRetryTimings retry)
    : acceptor_(executor),
      address_(std::move(address)),
      handler_(std::move(handler)),
      retry_(retry),
      retryTimer_(ContextExecutor(executor)) {}

std::error_code Listener::listenOn(const tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // "::" should take IPv4 connections too; some systems refuse, then it is IPv6 only.
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    asio::error_code ignored;
    acceptor_.set_option(asio::ip::v6_only(false), ignored);
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(kLargestBacklog, ec);
  if (!ec) acceptor_.non_blocking(true, ec);  // the batch accepts must not wait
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
  for (;;) {
    auto accept = acceptor_.async_accept(connectionExecutor(),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accept);
    if (ec) {
      if (closed_ || !IsTemporaryAcceptError(ec)) co_return ec;
      auto wait = waitAfterFailure(ec);
      co_await std::move(wait);
      continue;  // after Close, the accept fails at once
    }
    retry_.Reset();
    start(std::move(socket));
    acceptWaiting();
  }
}

// A reconnection storm fills the backlog far faster than one accept per turn of the
// event loop drains it, and every turn waits behind the polls of all the terminals
// already there: so what is waiting now is taken at once, a batch at a time. An error
// here is left for the next asynchronous accept to report.
void Listener::acceptWaiting() {
  asio::error_code ec;
  for (int i = 0; i < kAcceptBatch && !closed_; ++i) {
    tcp::socket socket(connectionExecutor());
    acceptor_.accept(socket, ec);
    if (ec) return;
    start(std::move(socket));
  }
}

asio::any_io_executor Listener::connectionExecutor() {
  return nextExecutor_ ? nextExecutor_() : acceptor_.get_executor();
}

void Listener::start(tcp::socket socket) {
  if (!socket.is_open()) return;
  // The handler's coroutine owns its connection and runs where its socket belongs; the
  // accept loop does not wait for it.
  const asio::any_io_executor executor = socket.get_executor();
  asio::co_spawn(executor, handler_(Connection(std::move(socket))), asio::detached);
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
