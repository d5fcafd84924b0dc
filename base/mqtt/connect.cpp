// Connection attempts, the waits between them and the session while it is up.
#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/mqtt/client_impl.h"
#include "base/mqtt/schedule.h"
#include "base/mqtt/spawn.h"
#include "base/mqtt/transport.h"

namespace ahu::mqtt {
namespace {

std::string RefusalText(uint8_t code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    default:
      return fmt::format("connection refused: return code {}", code);
  }
}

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

asio::awaitable<std::string> ClientImpl::attempt() {
  Credentials creds;
  if (options_.credentials) {
    auto credentialsOp = options_.credentials();
    creds = co_await std::move(credentialsOp);
  }
  if (stopped_) co_return "disconnected";

  if (accepted_) {
    auto op = connectOnce(*accepted_, creds);
    co_return (co_await std::move(op)).error;
  }
  // Nothing accepted yet: a broker that refuses 3.1.1 (or gives no valid CONNACK) is
  // offered 3.1 once, on a new connection, with the same credentials.
  auto op = connectOnce(codec::Version::V311, creds);
  AttemptResult result = co_await std::move(op);
  if (result.error.empty() || !result.opened || stopped_) co_return result.error;
  auto fallbackOp = connectOnce(codec::Version::V31, creds);
  co_return (co_await std::move(fallbackOp)).error;
}

asio::awaitable<ClientImpl::AttemptResult> ClientImpl::connectOnce(codec::Version version,
                                                                   const Credentials& creds) {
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
  if (conn->Failed()) co_return AttemptResult{conn->Error(), false};

  std::string connect;
  codec::AppendConnect(connect, {.version = version,
                                 .clientId = options_.clientId,
                                 .username = creds.username,
                                 .password = creds.password,
                                 .keepAliveSeconds = KeepAliveSeconds(t.keepAlive),
                                 .cleanSession = true});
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
  if (!received) co_return AttemptResult{conn->Error(), true};

  const auto* connack = std::get_if<codec::Connack>(&packet);
  if (!connack) {
    conn->Fail("expected CONNACK, got another packet");
  } else if (connack->returnCode != 0) {
    conn->Fail(RefusalText(connack->returnCode));
  }
  if (conn->Failed()) co_return AttemptResult{conn->Error(), true};
  accepted_ = version;
  co_return AttemptResult{"", true};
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
