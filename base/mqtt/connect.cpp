// Connection attempts, the waits between them and the session while it is up.
#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/mqtt/attempt.h"
#include "base/mqtt/client_impl.h"
#include "base/mqtt/schedule.h"
#include "base/mqtt/spawn.h"
#include "base/mqtt/transport.h"

namespace ahu::mqtt {
namespace {

// CONNECT carries whole seconds; round up so that a short test keep-alive stays on.
uint16_t KeepAliveSeconds(std::chrono::milliseconds keepAlive) {
  if (keepAlive.count() <= 0) return 0;
  const auto seconds = (keepAlive.count() + 999) / 1000;
  return static_cast<uint16_t>(std::min<int64_t>(seconds, 0xFFFF));
}

}  // namespace

asio::awaitable<void> ClientImpl::connectLoop([[maybe_unused]] std::shared_ptr<ClientImpl> self) {
  // The first connection and every reconnection follow the same schedule (schedule.h):
  // growing waits after failed attempts, started over by every accepted CONNACK, and
  // attempts spaced out after sessions that a broker drops at once.
  Schedule schedule(options_.timings);
  bool everUp = false;
  while (!stopped_) {
    const auto wait = schedule.Wait(tcp::Clock::now());
    if (wait.count() > 0) {
      retryTimer_.expires_after(wait);
      asio::error_code ec;
      auto waitOp = retryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waitOp);
      if (stopped_) break;
    }
    schedule.Attempted(tcp::Clock::now());
    if (options_.onAttempt) options_.onAttempt();
    auto attemptOp = attempt();
    const std::string error = co_await std::move(attemptOp);
    if (stopped_) break;
    if (!error.empty()) {
      schedule.Failed();
      if (!everUp) report(&ClientImpl::callAttemptFailed, error);
      continue;
    }
    everUp = true;
    schedule.Up(tcp::Clock::now());
    auto sessionOp = runSession(conn_);
    const std::string lost = co_await std::move(sessionOp);
    if (stopped_) break;
    schedule.Lost(tcp::Clock::now());
    store_.Detach();
    state_ = State::Reconnecting;
    report(&ClientImpl::callConnectionLost, lost);
  }
  conn_.reset();
}

// Carries out what the attempt's machine (attempt.h) decides, until the session is up or
// the attempt is over.
asio::awaitable<std::string> ClientImpl::attempt() {
  Attempt machine(options_.clientId, KeepAliveSeconds(options_.timings.keepAlive), accepted_);
  Attempt::Action action = machine.Begin();
  for (;;) {
    if (stopped_) co_return "disconnected";
    if (std::holds_alternative<Attempt::AskCredentials>(action)) {
      Credentials creds;
      if (options_.credentials) {
        auto credentialsOp = options_.credentials();
        creds = co_await std::move(credentialsOp);
      }
      action = machine.Credentials(std::move(creds));
    } else if (auto* connect = std::get_if<Attempt::Connect>(&action)) {
      if (conn_ && !conn_->Failed()) conn_->Fail("not accepted");  // the one before a fallback
      auto exchangeOp = exchangeConnect(connect->packet);
      Exchanged result = co_await std::move(exchangeOp);
      action = !result.opened  ? machine.NotOpened(std::move(result.error))
               : result.answer ? machine.Answer(*result.answer)
                               : machine.NoAnswer(std::move(result.error));
    } else if (const auto* up = std::get_if<Attempt::Up>(&action)) {
      accepted_ = up->version;
      co_return "";
    } else {
      std::string error = std::get<Attempt::Fail>(action).error;
      if (conn_) conn_->Fail(error);  // keeps the text of a failure that came first
      co_return error;
    }
  }
}

// Opens a new network connection within connectTimeout, writes `connect` and reads one
// packet within connackTimeout. Bytes only: what the answer means is the machine's.
asio::awaitable<ClientImpl::Exchanged> ClientImpl::exchangeConnect(const std::string& connect) {
  const Timings& t = options_.timings;
  auto transport = options_.tls ? MakeTlsTransport(ex_, *tls_) : MakeTcpTransport(ex_);
  auto conn =
      std::make_shared<Connection>(ex_, std::move(transport), t, options_.maxIncomingPacket);
  conn_ = conn;

  conn->StartDeadline(t.connectTimeout,
                      fmt::format("connect {}:{}: timed out after {} ms", options_.host,
                                  options_.port, t.connectTimeout.count()));
  auto openOp = conn->transport().Open(options_.host, options_.port);
  const std::string openError = co_await std::move(openOp);
  conn->StopDeadline();
  if (!openError.empty()) conn->Fail(openError);  // keeps a deadline's text if it came first
  if (conn->Failed()) co_return Exchanged{false, std::nullopt, conn->Error()};

  conn->StartDeadline(t.connackTimeout,
                      fmt::format("no CONNACK within {} ms", t.connackTimeout.count()));
  asio::error_code ec;
  auto writeOp = conn->transport().Write(asio::buffer(connect), ec);
  co_await std::move(writeOp);
  if (ec) conn->Fail(fmt::format("write CONNECT: {}", ec.message()));

  codec::Packet packet;
  auto readOp = conn->ReadPacket(packet);
  const bool received = co_await std::move(readOp);
  conn->StopDeadline();
  if (!received) co_return Exchanged{true, std::nullopt, conn->Error()};
  co_return Exchanged{true, std::move(packet), ""};
}

asio::awaitable<std::string> ClientImpl::runSession(std::shared_ptr<Connection> conn) {
  state_ = State::Connected;
  asio::post(ex_, [self = shared_from_this()] {
    if (!self->stopped_ && self->options_.onConnect) self->options_.onConnect();
  });
  // What waited in the store goes out ahead of anything published from now on.
  store_.SendAll([&conn](std::string_view packet) { conn->Queue(packet); });
  conn->Start();
  Spawn(ex_, readLoop(shared_from_this(), conn));
  auto lostOp = conn->Lost().Wait();
  co_await std::move(lostOp);
  co_return conn->Error();
}

void ClientImpl::report(void (ClientImpl::*call)(const std::string&), std::string text) {
  asio::post(ex_, [self = shared_from_this(), call, text = std::move(text)] {
    if (!self->stopped_) ((*self).*call)(text);
  });
}

void ClientImpl::callConnectionLost(const std::string& error) {
  if (options_.onConnectionLost) options_.onConnectionLost(error);
}

void ClientImpl::callAttemptFailed(const std::string& error) {
  if (options_.onAttemptFailed) options_.onAttemptFailed(error);
}

void ClientImpl::callWarning(const std::string& text) {
  if (options_.onWarning) options_.onWarning(text);
}

}  // namespace ahu::mqtt
