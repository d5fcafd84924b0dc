#pragma once
// A TCP listener with an accept loop that runs a handler coroutine per connection, each
// on a task of its own. The listener runs on its executor's thread; a connection and its
// handler may be placed on another io_context (SetConnectionExecutors).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <system_error>

#include "base/tcp/accept_retry.h"
#include "base/tcp/connection.h"
#include "base/tcp/timer.h"

namespace ahu::tcp {

class Listener {
 public:
  // The handler owns the connection; it is not closed when the handler returns.
  using Handler = std::function<asio::awaitable<void>(Connection)>;

  // `address` is "host:port" (see address.h).
  Listener(const asio::any_io_executor& executor, std::string address, Handler handler,
           AcceptRetryTimings retry = {});

  // Resolves the address and listens on the first endpoint that can be bound
  // (SO_REUSEADDR, the largest backlog the system allows: net.core.somaxconn). An empty
  // host listens on every interface, IPv6 and IPv4 together where the system allows it.
  asio::awaitable<std::error_code> Listen();

  // Accepts until an accept error other than a passing one (IsTemporaryAcceptError)
  // and returns it. Each connection's handler is started on a new task and the loop goes
  // straight back to accepting; connections already waiting are taken in a batch. After a passing
  // error (descriptors or memory running out, a client that gave up) it logs the error, at most
  // once per retry.logEvery, waits (see AcceptRetry) and accepts again.
  asio::awaitable<std::error_code> Serve();

  // Closes the listener: a pending or later accept fails, and so does a Listen that has
  // not finished yet; a wait after a passing error ends at once. Safe while Serve runs.
  void Close();

  // Where the next connection goes: its socket is accepted onto the executor this
  // returns, and its handler's task runs there. Unset: the listener's own executor.
  // Called on the listener's thread, once per connection; set it before Serve.
  void SetConnectionExecutors(std::function<asio::any_io_executor()> next) {
    nextExecutor_ = std::move(next);
  }

  // Called with the kind of every accept that failed for a passing reason, before the
  // wait after it; on the listener's thread. Set it before Serve.
  void OnAcceptFailed(std::function<void(AcceptError)> hook) { onAcceptFailed_ = std::move(hook); }

  // The bound endpoint (port 0 in the address picks a free one); empty before Listen.
  asio::ip::tcp::endpoint LocalEndpoint() const;

 private:
  std::error_code listenOn(const asio::ip::tcp::endpoint& endpoint);

  asio::awaitable<void> waitAfterFailure(const std::error_code& ec);
  void acceptWaiting();
  void start(asio::ip::tcp::socket socket);
  asio::any_io_executor connectionExecutor();

  asio::ip::tcp::acceptor acceptor_;
  std::string address_;
  Handler handler_;
  std::function<asio::any_io_executor()> nextExecutor_;
  std::function<void(AcceptError)> onAcceptFailed_;
  AcceptRetry retry_;
  Timer retryTimer_;
  bool closed_ = false;  // Close ran: a Listen still under way must not open the socket
};

}  // namespace ahu::tcp
