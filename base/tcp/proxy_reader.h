#pragma once
// Reads the PROXY protocol header (proxy_header.h) at the start of a connection, before
// anything else reads from it, within a deadline. Exactly the header's bytes are taken
// out of the socket: whatever the balancer relayed behind it in the same segment stays
// there, for the connection's own first receive.
#include <asio/awaitable.hpp>
#include <string>

#include "base/tcp/clock.h"
#include "base/tcp/connection.h"
#include "base/tcp/proxy_header.h"

namespace ahu::tcp {

struct ProxyRead {
  enum class Outcome { ok, timedOut, ended, invalid, failed };
  Outcome outcome = Outcome::failed;
  ProxyHeader header;  // when ok
  std::string error;   // otherwise: what happened, for the log
};

// On the connection's own executor, before any receive of it.
asio::awaitable<ProxyRead> ReadProxyHeader(Connection& connection, Clock::time_point deadline);

}  // namespace ahu::tcp
