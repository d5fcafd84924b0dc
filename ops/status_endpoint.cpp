/*
 * Runs the status server as one coroutine that listens, logs the bound address and then serves.
 */
#include "ops/status_endpoint.h"

#include <utility>

#include "base/log/log.h"
#include "base/tcp/address.h"

namespace ahu::ops {

asio::awaitable<void> RunStatusEndpoint(StatusServer& status, std::string address) {
  auto listenOp = status.Listen();
  if (Error err = co_await std::move(listenOp)) {
    log::Errorf("status endpoint: {}", err.Text());
    co_return;
  }
  tcp::HostPort hostPort;
  (void)tcp::SplitHostPort(address, hostPort);
  // The port comes from the server, so a configured port 0 shows as the one bound.
  log::Infof("status endpoint listening on {}{}", tcp::JoinHostPort(hostPort.host, status.Port()),
             status.UsesTls() ? " (TLS)" : "");
  auto serveOp = status.Serve();
  co_await std::move(serveOp);
}

}  // namespace ahu::ops
