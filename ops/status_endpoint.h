#pragma once
// The status endpoint as the gateway runs it (Server.StatusAddr).
#include <asio/awaitable.hpp>
#include <string>

#include "ops/status_server.h"

namespace ahu::ops {

// Listens, logs where ("status endpoint listening on 127.0.0.1:9100"), and serves until
// the server is closed. A failure to listen is logged at error level and ends it: the
// gateway goes on without the endpoint.
asio::awaitable<void> RunStatusEndpoint(StatusServer& status, std::string address);

}  // namespace ahu::ops
