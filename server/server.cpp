#include "server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/tcp/address.h"
#include "base/tcp/connection.h"
#include "base/tcp/listener.h"
#include "base/tcp/per_address.h"
#include "base/tcp/proxy_reader.h"
#include "base/tcp/timer.h"
#include "metrics/gateway.h"
#include "metrics/terminals.h"
#include "nimbra-sdk/v2/gateway.h"
#include "schema/config_keys.h"

namespace ahu::server {

namespace {

metrics::WallTime WallNow() { return std::chrono::system_clock::now(); }

// Starts one of a session's tasks; the completion handler holds the session, so that
// it lives as long as the task does.
void spawnTask(const asio::any_io_executor& executor, std::shared_ptr<Client> session,
               asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [session = std::move(session)](std::exception_ptr) {});
}

// A failed accept of the terminal listener as the gateway's metrics count it.
metrics::AcceptError countedAs(tcp::AcceptError kind) {
  switch (kind) {
    case tcp::AcceptError::Descriptors:
      return metrics::AcceptError::Descriptors;
    case tcp::AcceptError::Memory:
      return metrics::AcceptError::Memory;
    case tcp::AcceptError::Aborted:
      return metrics::AcceptError::Aborted;
    case tcp::AcceptError::Other:
      break;
  }
  return metrics::AcceptError::Other;
}

// The tail of a rate-limited record that tells of `told` events.
// Whether code running now may touch what lives on `executor`: none (a session without
// an io_context of its own), or this very thread runs it.
bool runsHere(const asio::any_io_executor& executor) {
  if (!executor) return true;
  // target gives null when the executor is of another type; that counts as elsewhere, so the
  // caller posts.
  const auto* context = executor.target<asio::io_context::executor_type>();
  return context != nullptr && context->running_in_this_thread();
}

// The session's close reason as the terminal table counts it.
metrics::CloseReason TableReason(CloseReason reason) {
  switch (reason) {
    case CloseReason::endOfStream:
      return metrics::CloseReason::EndOfStream;
    case CloseReason::connectionReset:
      return metrics::CloseReason::Reset;
    case CloseReason::readError:
      return metrics::CloseReason::ReadError;
    case CloseReason::writeFailure:
      return metrics::CloseReason::WriteFailure;
    case CloseReason::writeDeadline:
      return metrics::CloseReason::WriteDeadline;
    case CloseReason::exception:
      return metrics::CloseReason::Exception;
    case CloseReason::notRegistered:
      return metrics::CloseReason::NotRegistered;
    case CloseReason::notAllowed:
      return metrics::CloseReason::NotAllowed;
    case CloseReason::drained:
      return metrics::CloseReason::Drained;
    case CloseReason::closeSignal:
      return metrics::CloseReason::Shutdown;
    case CloseReason::none:
      break;
  }
  return metrics::CloseReason::Other;
}

}  // namespace

Server::Server(Context ctx, std::string addr, int64_t port, nimbra::v2::Gateway& gateway,
               ServerTimings timings)
    : ctx_(ctx), addr_(std::move(addr)), port_(port), gateWay_(gateway), timings_(timings) {}

Server::~Server() = default;

std::shared_ptr<Server> NewServer(Context ctx, std::string addr, int64_t port,
                                  nimbra::v2::Gateway& gateway, ServerTimings timings) {
  return std::make_shared<Server>(ctx, std::move(addr), port, gateway, timings);
}

asio::awaitable<Error> Server::Start() {
  log::Printf("服务端启动[{}:{}]", addr_, port_);
  const std::string address = fmt::format("{}:{}", addr_, port_);
  const auto executor = co_await asio::this_coro::executor;
  executor_ = executor;
  tcp::Listener* listener = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Replacing the listener would pull it from under the accept loop that uses it.
    if (srv_) co_return Error::New("server already started");
    if (Draining()) co_return Error::New("draining");
    srv_ = makeListener(executor, address);
    listener = srv_.get();
  }
  auto listenOp = listener->Listen();
  if (std::error_code ec = co_await std::move(listenOp)) {
    Error err = Error::Format("listen tcp {}: {}", address, ec.message());
    log::Errorf("{}", err);
    co_return err;
  }
  if (events_.listening) events_.listening(listener->LocalEndpoint().port());
  auto serveOp = listener->Serve();
  const std::error_code ec = co_await std::move(serveOp);
  co_return Error::Format("accept tcp {}: {}", address, ec.message());
}

// The listener with the door's cap: Server.MaxConnections, else what the open-file limit
// leaves once the gateway's own descriptors are kept (door.h), so that idle connections
// can never take the descriptors of the gateway's own links.
std::unique_ptr<tcp::Listener> Server::makeListener(const asio::any_io_executor& executor,
                                                    const std::string& address) {
  if (door_.maxConnections > 0) {
    maxConnections_ = static_cast<std::size_t>(door_.maxConnections);
  } else {
    // An io_context opens its descriptors (epoll, its wake-up, its timers) when it is
    // first used: each session thread's are opened now, so that they are counted.
    for (std::size_t i = 0; spread_ && i < spread_->Size(); ++i) {
      tcp::Timer opens(spread_->Context(i).get_executor());
    }
    const uint64_t limit = OpenFileLimit();
    const std::size_t open = OpenDescriptors();
    maxConnections_ = DerivedMaxConnections(limit, open);
    if (maxConnections_ != 0) {
      log::Infof(
          "terminal connections: at most {} at once (the open-file limit {} less the {} "
          "descriptors open and {} kept for the gateway's own links; Server.MaxConnections "
          "sets it)",
          maxConnections_, limit, open, kDescriptorReserve);
    }
  }
  auto listener = std::make_unique<tcp::Listener>(
      executor, address,
      [this](tcp::Connection c) -> asio::awaitable<void> { return onClientConnect(std::move(c)); },
      timings_.accept,
      tcp::ListenerOptions{.maxConnections = maxConnections_, .reusePort = door_.reusePort});
  listener->OnAcceptFailed(
      [](tcp::AcceptError kind) { metrics::Gateway().AcceptFailed(countedAs(kind)); });
  listener->OnRefused([this] { refusedAtCap(); });
  if (spread_) {
    listener->SetPlacement([spread = spread_]() -> tcp::Placement {
      const std::size_t chosen = spread->Take();
      return {spread->Context(chosen).get_executor(),
              [spread, chosen] { spread->Release(chosen); }};
    });
  }
  return listener;
}

void Server::refusedAtCap() {
  metrics::Gateway().TerminalRefused(metrics::Refusal::MaxConnections);
  const uint64_t told = refusedRecord_.Count(tcp::Clock::now().time_since_epoch());
  if (told == 0) return;
  log::Warningf(
      "terminal connection closed at once: {} connections are open, the most allowed "
      "(Server.MaxConnections){}",
      maxConnections_, log::SinceLastRecord(told));
}

Error Server::SetDoor(DoorSettings door) {
  tcp::AddressRanges proxyFrom;
  if (const std::string bad = tcp::AddressRanges::Parse(door.proxyFrom, proxyFrom); !bad.empty()) {
    return Error::Format("Server.ProxyFrom: {}", bad);
  }
  if (!proxyFrom.Empty() && !door.proxyProtocol) {
    log::Warningf("Server.ProxyFrom is set but Server.ProxyProtocol is off: the list has no use");
  }
  proxyFrom_ = std::move(proxyFrom);
  door_ = door;
  perAddress_ =
      door.maxConnsPerAddr > 0
          ? std::make_shared<tcp::PerAddressLimit>(static_cast<std::size_t>(door.maxConnsPerAddr))
          : nullptr;
  allowIds_.reset();
  if (door.allowIds.empty()) return {};
  auto file = std::make_unique<AllowListFile>(door.allowIds, timings_.allowIdsPoll);
  if (Error err = file->Load()) return err;
  allowIds_ = std::move(file);
  allowIds_->OnChange([this](const AllowList& list) { allowListChanged(list); });
  allowIds_->Watch();
  return {};
}

void Server::CheckAllowIds() {
  if (allowIds_) allowIds_->CheckNow();
}

// A registration the allow-list does not allow: no devLogin, no registry entry; the
// session is closed once its step is over (a handler may not close it).
void Server::refuseNotAllowed(const std::string& id, const std::shared_ptr<Client>& session) {
  metrics::Gateway().TerminalRefused(metrics::Refusal::NotAllowed);
  if (const uint64_t told = notAllowedRecord_.Count(tcp::Clock::now().time_since_epoch())) {
    log::Warningf("registration of {} refused: not in Server.AllowIds{}", PrintableId(id),
                  log::SinceLastRecord(told));
  }
  asio::post(session->Executor(), [session] { session->Close(CloseReason::notAllowed); });
}

// A list read again: every registered session of an identifier it no longer allows is
// closed as any other (the last one of its identifier sends devLogout).
void Server::allowListChanged(const AllowList& list) {
  std::vector<std::shared_ptr<Client>> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, filed] : clients_) {
      if (list.Allows(id)) continue;
      gone.push_back(filed.holder);
      gone.insert(gone.end(), filed.others.begin(), filed.others.end());
    }
  }
  if (gone.empty()) return;
  log::Warningf("Server.AllowIds no longer allows {} registered session(s): closing them",
                gone.size());
  for (auto& session : gone) {
    const asio::any_io_executor executor = session->Executor();
    asio::post(executor,
               [session = std::move(session)] { session->Close(CloseReason::notAllowed); });
  }
}

void Server::SetSessionContexts(std::vector<asio::io_context*> contexts) {
  spread_ = contexts.empty() ? nullptr : std::make_shared<SessionSpread>(std::move(contexts));
}

std::vector<std::size_t> Server::ConnectionsPerContext() const {
  return spread_ ? spread_->Open() : std::vector<std::size_t>{};
}

void Server::Drain() {
  if (draining_.exchange(true)) return;
  metrics::Gateway().draining.Set(1);
  {
    std::lock_guard lock(mutex_);
    if (srv_) srv_->Close();
  }
  log::Printf(
      "draining: the terminal listener is closed; {} terminal connection(s) to close, at most {} "
      "a second",
      live_->Open(), door_.drainRate);
  if (executor_) asio::co_spawn(executor_, drain(), asio::detached);
}

// Closes the sessions a few at a time: `batch` every period, so that `drainRate` a second
// go, in steps of at least 10 ms.
asio::awaitable<void> Server::drain() {
  using namespace std::chrono_literals;
  const auto rate = static_cast<std::size_t>(std::max<int64_t>(door_.drainRate, 1));
  const std::size_t batch = std::max<std::size_t>(1, rate / 100);
  const auto period = std::chrono::duration_cast<tcp::Clock::duration>(1s) * batch / rate;
  tcp::Timer timer(tcp::ContextExecutor(executor_));
  for (;;) {
    for (auto& session : live_->TakeOldest(batch)) {
      const asio::any_io_executor executor = session->Executor();
      asio::post(executor,
                 [session = std::move(session)] { session->Close(CloseReason::drained); });
    }
    if (live_->Open() == 0) break;
    timer.expires_after(period);
    asio::error_code ignored;
    auto waitOp = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waitOp);
  }
  log::Printf("drained: no terminal connection is left; the gateway goes on until it is stopped");
}

void Server::Stop() {
  auto fire = [](const std::shared_ptr<Client>& session) {
    const asio::any_io_executor executor = session->Executor();
    if (runsHere(executor)) {
      session->FireClose();
    } else {
      asio::post(executor, [session] { session->FireClose(); });
    }
  };
  std::lock_guard lock(mutex_);
  for (auto& [id, filed] : clients_) {
    fire(filed.holder);
    for (const auto& other : filed.others) fire(other);
  }
  if (srv_) srv_->Close();
}

std::shared_ptr<Client> Server::GetClient(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.holder;
}

std::size_t Server::RegisteredCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

Error Server::ReportStatus(const std::string& subId, const json::Params& data,
                           const std::string& cmd) {
  return gateWay_.ReportStatus(subId, cmd, data);
}

// 0 until Start has made the listener.
uint16_t Server::ListenPort() const {
  std::lock_guard lock(mutex_);
  return srv_ ? srv_->LocalEndpoint().port() : 0;
}

// What the door checks before a session is made: when the port is behind a balancer,
// that the connection comes from one (Server.ProxyFrom) and its PROXY header; then the
// connections open from the terminal's address. Its address ("host:port"), or none when
// the connection was refused (and closed).
asio::awaitable<std::optional<std::string>> Server::admit(tcp::Connection& connection) {
  std::string peer = connection.RemoteAddress();
  if (door_.proxyProtocol && !proxyFrom_.Empty()) {
    // A header from anyone else would let a client that reaches the port directly claim
    // any address: it is refused before a byte of it is read.
    tcp::HostPort from;
    (void)tcp::SplitHostPort(peer, from);
    if (!proxyFrom_.Contains(from.host)) {
      metrics::Gateway().TerminalRefused(metrics::Refusal::ProxyFrom);
      if (const uint64_t told = proxyFromRecord_.Count(tcp::Clock::now().time_since_epoch())) {
        log::Warningf(
            "terminal connection from {} closed: not from a balancer of Server.ProxyFrom{}", peer,
            log::SinceLastRecord(told));
      }
      connection.Close();
      co_return std::nullopt;
    }
  }
  if (door_.proxyProtocol) {
    auto readOp = tcp::ReadProxyHeader(connection, tcp::Clock::now() + timings_.proxyHeaderWait);
    const tcp::ProxyRead read = co_await std::move(readOp);
    if (read.outcome != tcp::ProxyRead::Outcome::ok) {
      metrics::Gateway().TerminalRefused(metrics::Refusal::ProxyHeader);
      if (const uint64_t told = proxyRecord_.Count(tcp::Clock::now().time_since_epoch())) {
        log::Warningf("terminal connection from {} closed: no valid PROXY header ({}){}", peer,
                      read.error, log::SinceLastRecord(told));
      }
      connection.Close();
      co_return std::nullopt;
    }
    if (read.header.source) peer = tcp::ToText(*read.header.source);
  }
  if (perAddress_) {
    tcp::HostPort from;
    (void)tcp::SplitHostPort(peer, from);
    if (!perAddress_->Take(from.host)) {
      metrics::Gateway().TerminalRefused(metrics::Refusal::MaxConnsPerAddr);
      if (const uint64_t told = perAddressRecord_.Count(tcp::Clock::now().time_since_epoch())) {
        log::Warningf(
            "terminal connection from {} closed: as many connections are open from {} as "
            "Server.MaxConnsPerAddr allows ({}){}",
            peer, from.host, perAddress_->Most(), log::SinceLastRecord(told));
      }
      connection.Close();
      co_return std::nullopt;
    }
    connection.OnClose(
        [limit = perAddress_, host = std::move(from.host)] { limit->Release(host); });
  }
  co_return peer;
}

asio::awaitable<void> Server::onClientConnect(tcp::Connection connection) {
  const uint64_t serial = live_->Add();
  connection.OnClose([live = live_, serial] { live->Closed(serial); });
  auto admitOp = admit(connection);
  const std::optional<std::string> peer = co_await std::move(admitOp);
  if (!peer) co_return;
  if (log::Enabled(log::Level::Debug)) log::Debugf("新的设备接入:{}", *peer);
  metrics::TerminalHandle row =
      events_.terminals ? events_.terminals->Open(*peer, WallNow()) : metrics::TerminalHandle{};
  auto session = NewClient(*this, std::move(connection));
  session->SetPeer(*peer);
  session->Row() = std::move(row);
  session->SetCloseHandler(
      [this](const std::string& id, const std::shared_ptr<Client>& s) { onClientClose(id, s); });
  session->SetRegHandler(
      [this](const std::string& id, const std::shared_ptr<Client>& s) { onClientRegister(id, s); });
  live_->Set(serial, session);

  const auto executor = co_await asio::this_coro::executor;
  spawnTask(executor, session, session->SendLoop());

  // The terminal's registration packet waits in the socket until the first poll.
  tcp::Timer delay(tcp::ContextExecutor(executor), timings_.pollDelay);
  asio::error_code ignored;
  auto delayOp = delay.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(delayOp);
  auto poller = session->GetStatus();
  spawnTask(executor, std::move(session), std::move(poller));
}

void Server::onClientClose(const std::string& id, const std::shared_ptr<Client>& session) {
  log::Debugf("客户端断开:{}", PrintableId(id));
  session->Row().SetCloseReason(TableReason(session->CloseReason()));
  session->Row().Close();
  if (id.empty()) return;
  std::lock_guard order(announcing_);
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Filed& filed = it->second;
    if (filed.holder != session) {
      // An earlier session of the identifier: the entry stays with the later one.
      std::erase(filed.others, session);
      return;
    }
    if (!filed.others.empty()) {
      // Another live session registered the identifier: the latest of them takes the
      // entry over, and the sub-device stays announced.
      filed.holder = std::move(filed.others.back());
      filed.others.pop_back();
      filed.holder->SetReplaced(false);
      return;
    }
  }
  // The last live session of the identifier: the sub-device is gone.
  gateWay_.SubDeviceLogout(schema::ReadText(schema::Key("Nimbra.DeviceCode")), id);
  std::lock_guard lock(mutex_);
  clients_.erase(id);
}

void Server::onClientRegister(const std::string& id, const std::shared_ptr<Client>& session) {
  if (allowIds_ && !allowIds_->Allows(id)) {
    refuseNotAllowed(id, session);
    return;
  }
  session->Row().Registered(id, WallNow());
  std::lock_guard order(announcing_);
  gateWay_.SubDeviceLogin(schema::ReadText(schema::Key("Nimbra.DeviceCode")), id);
  std::lock_guard lock(mutex_);
  Filed& filed = clients_[id];
  if (filed.holder) {
    // The earlier session is not told and keeps running; it takes the entry back if this
    // one closes first.
    filed.holder->SetReplaced(true);
    filed.others.push_back(std::move(filed.holder));
  }
  filed.holder = session;
}

}  // namespace ahu::server
