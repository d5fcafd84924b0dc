#pragma once
// What status-bench's measures share: a status endpoint over a terminal table, on an io
// thread of its own, and a whole GET of it.
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "metrics/terminals.h"
#include "ops/status_server.h"

namespace statusbench {

class Endpoint {
 public:
  // Listens on 127.0.0.1 (a port of the system's choice) and serves `table` until the
  // endpoint is destroyed; a failure to listen ends the program.
  explicit Endpoint(const ahu::metrics::TerminalTable& table);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  uint16_t Port() const { return server_->Port(); }
  // The io thread's context, for work that must share it with the endpoint (stop that work
  // before the endpoint goes: its thread runs until nothing is left).
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_{1};
  std::unique_ptr<ahu::ops::StatusServer> server_;
  std::thread thread_;
};

// One whole GET of `path`: the bytes of the answer, 0 when it failed.
size_t Fetch(uint16_t port, const std::string& path);

}  // namespace statusbench
