#pragma once
// A TCP listener with an accept loop that runs a handler coroutine per connection, each
// on a task of its own. The listener runs on its executor's thread; a connection and its
// handler may be placed on another io_context (SetPlacement).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/tcp/accept_retry.h"
#include "base/tcp/connection.h"
#include "base/tcp/timer.h"

namespace ahu::tcp {

struct ListenerOptions {
  // The most connections open at once, counted from the accept to the close of each; a
  // connection accepted beyond it is closed at once (see Serve). 0: no cap.
  std::size_t maxConnections = 0;
  // SO_REUSEPORT: several listeners (of this process or others of the same user) may
  // listen on one port, each with it set; the kernel spreads new connections over them.
  bool reusePort = false;
};

// Where a connection goes: its socket is made on `executor` and its handler's task runs
// there; `closed`, when set, runs once when the connection's socket closes (on the thread
// that closes it).
struct Placement {
  asio::any_io_executor executor;
  std::function<void()> closed;
};

class Listener {
 public:
  // The handler owns the connection; it is not closed when the handler returns.
  using Handler = std::function<asio::awaitable<void>(Connection)>;

  // `address` is "host:port" (see address.h).
  Listener(const asio::any_io_executor& executor, std::string address, Handler handler,
           AcceptRetryTimings retry = {}, ListenerOptions options = {});

  // Resolves the address and listens on the first endpoint that can be bound
  // (SO_REUSEADDR, the largest backlog the system allows: net.core.somaxconn). An empty
  // host listens on every interface, IPv6 and IPv4 together where the system allows it.
  asio::awaitable<std::error_code> Listen();

  // Accepts until an accept error other than a passing one (IsTemporaryAcceptError)
  // and returns it. Each connection's handler is started on a new task and the loop goes
  // straight back to accepting; connections already waiting are taken in a batch. After a
  // passing error (descriptors or memory running out, a client that gave up) it logs the
  // error, at most once per retry.logEvery, waits (see AcceptRetry) and accepts again.
  //
  // With maxConnections open, a new connection is still accepted and then closed at once
  // (OnRefused): the client learns at once that it was not taken and may try again,
  // perhaps at another listener, instead of waiting unserved in the backlog. The
  // descriptor that costs is held for no longer than the accept and the close.
  asio::awaitable<std::error_code> Serve();

  // Closes the listener: a pending or later accept fails, and so does a Listen that has
  // not finished yet; a wait after a passing error ends at once. Safe while Serve runs.
  void Close();

  // Where each connection goes, asked once per connection after its accept has
  // succeeded (so an accept that finds nothing waiting takes no turn). Unset: the
  // listener's own executor. Called on the listener's thread; set it before Serve.
  void SetPlacement(std::function<Placement()> place) { place_ = std::move(place); }

  // Called with the kind of every accept that failed for a passing reason, before the
  // wait after it; on the listener's thread. Set it before Serve.
  void OnAcceptFailed(std::function<void(AcceptError)> hook) { onAcceptFailed_ = std::move(hook); }
  // Called for every connection accepted while maxConnections were open, and closed at
  // once; on the listener's thread. Set it before Serve.
  void OnRefused(std::function<void()> hook) { onRefused_ = std::move(hook); }

  // The bound endpoint (port 0 in the address picks a free one); empty before Listen.
  asio::ip::tcp::endpoint LocalEndpoint() const;
  // Connections accepted and not yet closed; any thread.
  std::size_t OpenConnections() const { return open_->load(std::memory_order_relaxed); }

 private:
  std::error_code listenOn(const asio::ip::tcp::endpoint& endpoint);

  asio::awaitable<void> waitAfterFailure(const std::error_code& ec);
  std::error_code acceptWaiting();
  int acceptOne(std::error_code& ec);
  void start(int fd);

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the endpoint listened on
  std::string address_;
  Handler handler_;
  ListenerOptions options_;
  std::function<Placement()> place_;
  std::function<void(AcceptError)> onAcceptFailed_;
  std::function<void()> onRefused_;
  AcceptRetry retry_;
  Timer retryTimer_;
  // Shared with the close hooks of the connections, which may outlive the listener.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool closed_ = false;  // Close ran: a Listen still under way must not open the socket
};

}  // namespace ahu::tcp
