// Creation, publishing and disconnecting.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>

#include "base/mqtt/client_impl.h"
#include "base/mqtt/spawn.h"
#include "base/mqtt/transport.h"

namespace ahu::mqtt {
namespace {

// A topic the broker would answer by closing the connection. Such a message would come
// back from the store after every reconnection and close that one too, so it is never
// stored: empty, wildcards, or a NUL character.
bool ValidPublishTopic(std::string_view topic) {
  return !topic.empty() && topic.find_first_of(std::string_view("+#\0", 3)) == topic.npos;
}

}  // namespace

std::shared_ptr<Client> Client::Create(asio::io_context& io, ClientOptions options) {
  std::shared_ptr<asio::ssl::context> tls;
  if (options.tls) tls = MakeTlsContext(options.tlsFiles, options.caFile);
  return std::make_shared<ClientImpl>(io.get_executor(), std::move(options), std::move(tls));
}

ClientImpl::ClientImpl(const asio::any_io_executor& ex, ClientOptions options,
                       std::shared_ptr<asio::ssl::context> tls)
    : ex_(ex),
      options_(std::move(options)),
      tls_(std::move(tls)),
      store_(
          Store::Limits{.maxBytes = options_.maxStoredBytes, .maxInflight = options_.maxInflight}),
      retryTimer_(tcp::ContextExecutor(ex)),
      inboxWake_(tcp::ContextExecutor(ex), tcp::Timer::time_point::max()) {
  const Timings& t = options_.timings;
  events_.reserve(4);
  events_.emplace_back(ex, t.warningEvery);           // QueueFull
  events_.emplace_back(ex, t.warningEvery);           // Skipped
  events_.emplace_back(ex, t.warningEvery);           // HandlerFailed
  events_.emplace_back(ex, t.storeDropWarningEvery);  // StoreFull
}

void ClientImpl::Start() {
  if (state_ != State::NotConnected) return;
  state_ = State::Connecting;
  Spawn(ex_, connectLoop(shared_from_this()));
  asio::co_spawn(ex_, dispatchLoop(shared_from_this()),
                 asio::bind_cancellation_slot(dispatchCancel_.slot(), RethrowFailure));
}

void ClientImpl::Publish(std::string_view topic, uint8_t qos, bool retain, std::string_view payload,
                         uint8_t tag) {
  // Stored from Start on, whether the first connection has been made yet or not.
  if (state_ != State::Connecting && state_ != State::Connected && state_ != State::Reconnecting)
    return dropped(tag, PublishDrop::NotConnected);
  if (!ValidPublishTopic(topic)) return;
  qos = qos > 0 ? 1 : 0;  // QoS 2 is not offered; it goes out as QoS 1
  const std::size_t size = codec::PublishSize(topic.size(), payload.size(), qos);
  if (size == 0) return;

  Connection* live = state_ == State::Connected && conn_ && conn_->Started() && !conn_->Failed()
                         ? conn_.get()
                         : nullptr;
  codec::PublishFields fields{.topic = topic, .payload = payload, .qos = qos, .retain = retain};
  if (qos == 0) {
    // Nothing to keep: encode straight into the write queue.
    if (!live) return dropped(tag, PublishDrop::NotConnected);
    live->Append([&](std::string& out) { codec::AppendPublish(out, fields); });
    return;
  }
  // Encoded once, here, into a buffer that an acknowledged message left; the packet id
  // is written in when it is sent.
  std::string packet = store_.TakeBuffer(size);
  codec::AppendPublish(packet, fields);
  if (const std::size_t n = store_.Add(std::move(packet), 0, tag)) {
    note(Event::StoreFull, {}, n);
    for (uint8_t t : store_.LastDropped()) dropped(t, PublishDrop::StoreFull);
  }
  if (live) sendPending(*live);  // without a connection: sent once one is up
}

void ClientImpl::sendPending(Connection& conn) {
  store_.SendPending([&conn](std::string_view packet) { conn.Queue(packet); });
}

bool ClientImpl::Forward(std::string_view topic, std::string_view payload, uint64_t token,
                         uint8_t tag) {
  if (token == 0 || !ValidPublishTopic(topic)) return false;
  const std::size_t size = codec::PublishSize(topic.size(), payload.size(), 1);
  if (size == 0) return false;
  // Its sender sends it again once a connection is up.
  if (state_ != State::Connected || !conn_ || !conn_->Started() || conn_->Failed()) return true;
  std::string packet = store_.TakeBuffer(size);  // as Publish's: a buffer that one left
  codec::AppendPublish(packet, {.topic = topic, .payload = payload, .qos = 1, .retain = false});
  store_.Add(std::move(packet), token, tag);
  sendPending(*conn_);
  return true;
}

asio::awaitable<void> ClientImpl::Disconnect() {
  if (state_ == State::Disconnected) co_return;
  auto self = shared_from_this();  // the waits below must not outlive the client
  const bool up = state_ == State::Connected && conn_ && conn_->Started() && !conn_->Failed();
  state_ = State::Disconnected;
  stopped_ = true;
  if (up) {
    std::shared_ptr<Connection> conn = conn_;
    const uint64_t mark = conn->Append(codec::AppendDisconnect);
    auto takenOp = conn->WaitTaken(mark, options_.timings.disconnectGrace);
    if (co_await std::move(takenOp)) {
      auto writtenOp = conn->WaitWritten(mark, options_.timings.disconnectGrace);
      co_await std::move(writtenOp);
    }
  }
  stopTasks();
}

void ClientImpl::stopTasks() {
  if (conn_) conn_->Fail("disconnected");
  retryTimer_.cancel();
  inbox_.clear();
  inboxHeld_ = 0;
  inboxBytes_ = 0;
  unacknowledged_ = 0;
  inboxWake_.cancel();
  for (EventLine& line : events_) line.timer.cancel();
  dispatchCancel_.emit(asio::cancellation_type::terminal);
}

const char* StateName(State state) {
  switch (state) {
    case State::NotConnected:
      return "not connected";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Reconnecting:
      return "reconnecting";
    case State::Disconnected:
      return "disconnected";
  }
  return "unknown";
}

}  // namespace ahu::mqtt
