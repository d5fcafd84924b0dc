#pragma once
// The status endpoint: a small HTTP server on the gateway's io_context.
//
//   /          the status page (one HTML file, nothing loaded from elsewhere)
//   /metrics   the Prometheus text format: the gateway's metrics and the process's
//   /healthz   200 "ok": answered by the io thread itself, so a stuck loop fails it;
//              503 with what StatusSources::stuck names (a stuck session io thread)
//   /readyz    200 "ready", else 503 with one reason per line; "?exclude=NAME" leaves a
//              check out (readiness.h)
//   /terminals JSON, one entry per connected terminal (terminals_json.h), chunked
//
// Bounded: at most maxConnections open at once and maxPerAddress from one client address,
// a request head of at most maxRequestHead bytes that must arrive within headTimeout, an
// answer that must be written within answerTimeout, one request per connection, GET and
// HEAD only. The probes are never refused for want of room: a new connection that finds
// the server full takes the place of the oldest one still waiting for its head (from the
// same address when that address is at its limit), so idle or slow clients cannot keep a
// probe out; only answers that take work (the page, /metrics, /terminals) are limited to
// maxAnswering at once, and a further one is answered 503. The io thread only reads the
// request, asks the readiness and writes; the answers' bodies are made on a thread of the
// server's own, from data that any thread may read (the metrics registry, the terminal
// table, /proc), so a scrape holds the io thread for no more than a few small writes.
// Every wait is a tcp::Timer, so that the tests' build runs the server on simulated time.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "ops/readiness.h"

namespace asio {
class io_context;
}
namespace ahu::metrics {
class TerminalTable;
}

namespace ahu::ops {

struct StatusSources {
  const metrics::TerminalTable* terminals = nullptr;  // none: /terminals lists nothing
  // Both run on the io thread: for /readyz, and before each /metrics (to set the gauges
  // that only the io thread can read).
  std::function<Readiness()> readiness;
  std::function<void()> sample;
  // For /healthz, beyond the io thread's own answer: what else is stuck (the terminal
  // sessions' io threads), as the text of a 503; empty when all is well.
  std::function<std::string()> stuck;
};

struct StatusLimits {
  size_t maxConnections = 64;  // open at once, whatever they are doing
  size_t maxPerAddress = 8;    // open at once from one client address
  size_t maxAnswering = 4;     // answers that take work (page, /metrics, /terminals)
  size_t maxRequestHead = 8192;
  std::chrono::milliseconds headTimeout{2'000};  // from the accept to the head's end
  std::chrono::milliseconds answerTimeout{30'000};
  // After an answer to a request that was not read whole (a head too large, a body), the
  // rest is read and dropped for at most this long before the close, so that the close
  // does not reset the connection and take the answer with it.
  std::chrono::milliseconds lingerTimeout{1'000};
  std::chrono::milliseconds acceptRetry{100};  // after a failed accept (descriptors ran out)
  // How often, at most, a new connection makes the server look whether a file of its web
  // configuration has changed.
  std::chrono::milliseconds webConfigCheck{1'000};
  size_t chunkBytes = 64 * 1024;  // the step in which /terminals is made
};

class StatusServer {
 public:
  // `address` is "host:port" as Server.Addr and Server.Port make it: an empty host for
  // every interface, an IPv6 literal in brackets, a host name resolved.
  StatusServer(asio::io_context& io, std::string address, StatusSources sources,
               StatusLimits limits = {});
  ~StatusServer();  // call Close first, and let the io_context finish what it runs
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Serves with the web configuration `file` (Server.StatusWebConfig: TLS, passwords; see
  // web_config.h), read now, before Listen, and again whenever it or a file it names
  // changes (a file that cannot be used then is logged and the one before stays). The
  // error says what is wrong with the file; the server then serves nothing, and must not
  // be listened on.
  Error UseWebConfig(std::filesystem::path file);
  bool UsesTls() const;

  // Resolves the address and listens on the first endpoint that can be bound.
  asio::awaitable<Error> Listen();
  // Accepts until Close.
  asio::awaitable<void> Serve();
  // Closes the listener and every connection; safe more than once. On the io thread.
  void Close();

  // The bound port; 0 before Listen has succeeded.
  uint16_t Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ahu::ops
