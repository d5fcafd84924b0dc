#pragma once
// The device server: listens for the terminals, runs one session per connection and
// keeps the registry of registered sub-devices through which commands reach a unit.
#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/log/rate_limited.h"
#include "base/tcp/accept_retry.h"
#include "base/tcp/address_ranges.h"
#include "server/allow_list.h"
#include "server/client.h"
#include "server/door.h"
#include "server/io_pool.h"
#include "server/live_sessions.h"

namespace nimbra::v2 {
class Gateway;
}
namespace asio {
class io_context;
}
namespace ahu::tcp {
class Connection;
class Listener;
class PerAddressLimit;
}  // namespace ahu::tcp
namespace ahu::metrics {
class TerminalTable;
}

namespace ahu::server {

// The context the server was made with: carries nothing, has no deadline and is never
// cancelled. It only names itself in the session's write-error line.
struct Context {};

struct ServerTimings {
  std::chrono::milliseconds pollDelay{10'000};  // from a connection's accept to its first poll
  ClientTimings client;
  tcp::AcceptRetryTimings accept;  // waits after an accept that failed for a passing reason
  // With Server.ProxyProtocol: the PROXY header must be whole this long after the accept.
  std::chrono::milliseconds proxyHeaderWait{5'000};
  // With Server.AllowIds: how often the file is looked at for a change.
  std::chrono::milliseconds allowIdsPoll{2'000};
};

// The defaults with what the configuration sets (Server.RepeatedErrors,
// Server.RegisterWithin).
ServerTimings ReadServerTimings();

// Observers of the server, for the status endpoint; each may be empty. `listening` runs
// in Start once the port is bound. With `terminals`, every session keeps its row there
// from its accept to its close (the table must outlive the sessions); the rows are
// written from the sessions' own io threads.
struct ServerEvents {
  std::function<void(uint16_t port)> listening;
  metrics::TerminalTable* terminals = nullptr;
};

class Server {
 public:
  Server(Context ctx, std::string addr, int64_t port, nimbra::v2::Gateway& gateway,
         ServerTimings timings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "addr:port" and accepts until the listener fails or is closed; returns
  // that error (a listen failure is logged at error level first). Running out of
  // descriptors or memory does not end it: see tcp::Listener::Serve. Start once.
  asio::awaitable<Error> Start();

  // The drain (SIGUSR1), on the listener's thread, after Start: the listener closes, so
  // that no new terminal is taken, and every terminal connection is closed as any close
  // (devLogout for the last session of an identifier), door.drainRate a second, oldest
  // first. When the last one is gone one record says so; the server goes on until
  // stopped. Start then returns the accept error of the closed listener. Once only.
  void Drain();
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  // Fires the close signal of every registered session, those that a later registration
  // of their identifier replaced included (on the session's own thread: posted there when
  // that is another one), then closes the listener. Sessions keep their connections and
  // registry entries. Call on the listener's thread.
  void Stop();

  // The session filed under `id` (of the live sessions that registered it, the latest),
  // or null; any thread. The session itself is to be touched only on its executor
  // (Client::Executor).
  std::shared_ptr<Client> GetClient(const std::string& id) const;
  // The sessions filed in the registry (registered, not yet closed); any thread.
  std::size_t RegisteredCount() const;

  // Forwards a report to the cloud link (whose argument order is subId, cmd, data).
  Error ReportStatus(const std::string& subId, const json::Params& data, const std::string& cmd);

  const Context& Ctx() const { return ctx_; }
  const ServerTimings& Timings() const { return timings_; }
  // The port actually listened on (useful with port 0); 0 until Start has listened.
  uint16_t ListenPort() const;
  // Before Start.
  void SetEvents(ServerEvents events) { events_ = std::move(events); }
  // Before Start: the io_contexts that the sessions run on, each connection placed at
  // its accept on the one holding the fewest connections then (SessionSpread). Empty, as
  // by default: the sessions run where Start runs, as the listener does.
  void SetSessionContexts(std::vector<asio::io_context*> contexts);
  // Connections open on each of those io_contexts now; empty without them. Any thread.
  std::vector<std::size_t> ConnectionsPerContext() const;
  // Before Start: what the door checks (see door.h).
  // An error when the allow-list (Server.AllowIds) cannot be read or is not one, or
  // Server.ProxyFrom is no list of addresses and ranges.
  Error SetDoor(DoorSettings door);
  // Reads the allow-list again if its file changed, and closes the registered sessions
  // that it no longer allows; a thread of the server's does so every allowIdsPoll.
  void CheckAllowIds();
  // The cap on terminal connections open at once, set by Start; 0: none.
  std::size_t MaxConnections() const { return maxConnections_; }

 private:
  std::unique_ptr<tcp::Listener> makeListener(const asio::any_io_executor& executor,
                                              const std::string& address);
  void refusedAtCap();
  asio::awaitable<std::optional<std::string>> admit(tcp::Connection& connection);
  asio::awaitable<void> drain();
  asio::awaitable<void> onClientConnect(tcp::Connection connection);
  void onClientClose(const std::string& id, const std::shared_ptr<Client>& session);
  void onClientRegister(const std::string& id, const std::shared_ptr<Client>& session);
  void refuseNotAllowed(const std::string& id, const std::shared_ptr<Client>& session);
  void allowListChanged(const AllowList& list);

  Context ctx_;
  std::string addr_;
  int64_t port_;
  nimbra::v2::Gateway& gateWay_;
  ServerTimings timings_;
  ServerEvents events_;
  std::shared_ptr<SessionSpread> spread_;  // with session io_contexts of their own
  DoorSettings door_;
  std::size_t maxConnections_ = 0;
  log::RateLimitedRecord refusedRecord_;
  log::RateLimitedRecord proxyRecord_;
  log::RateLimitedRecord proxyFromRecord_;
  log::RateLimitedRecord perAddressRecord_;
  log::RateLimitedRecord notAllowedRecord_;
  std::shared_ptr<tcp::PerAddressLimit> perAddress_;  // with Server.MaxConnsPerAddr
  tcp::AddressRanges proxyFrom_;                      // Server.ProxyFrom; empty: any peer
  std::shared_ptr<LiveSessions> live_ = std::make_shared<LiveSessions>();
  asio::any_io_executor executor_;  // the listener's, set by Start
  std::atomic<bool> draining_{false};

  // The live sessions that registered one identifier. The latest holds the entry; when it
  // closes, the latest of the others takes it over, and the sub-device stays announced
  // until the last of them has closed. Usually there is no other, and no allocation.
  struct Filed {
    std::shared_ptr<Client> holder;
    std::vector<std::shared_ptr<Client>> others;  // in the order they registered
  };

  // Held from an announcement's decision through the registry change that goes with it,
  // so that the platform sees devLogin and devLogout of one identifier in the order of
  // the changes, whichever threads the sessions run on. Taken before mutex_.
  std::mutex announcing_;
  mutable std::mutex mutex_;  // guards srv_ and clients_
  std::unique_ptr<tcp::Listener> srv_;
  std::unordered_map<std::string, Filed> clients_;

  // Last, so that its thread, which calls back into the server, stops first.
  std::unique_ptr<AllowListFile> allowIds_;
};

std::shared_ptr<Server> NewServer(Context ctx, std::string addr, int64_t port,
                                  nimbra::v2::Gateway& gateway, ServerTimings timings = {});

}  // namespace ahu::server

template <>
struct fmt::formatter<ahu::server::Context> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ahu::server::Context&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("context.Background", ctx);
  }
};
