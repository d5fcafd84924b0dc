// What arrives from the broker: the reader of each connection, and the one dispatcher
// that hands messages to onMessage in arrival order.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>

#include "base/mqtt/client_impl.h"

namespace ahu::mqtt {

asio::awaitable<void> ClientImpl::readLoop([[maybe_unused]] std::shared_ptr<ClientImpl> self,
                                           std::shared_ptr<Connection> conn) {
  codec::Packet packet;
  for (;;) {
    auto readOp = conn->ReadPacket(packet);
    if (!co_await std::move(readOp)) break;
    if (auto* publish = std::get_if<codec::Publish>(&packet)) {
      // Every message goes to the handler whatever its topic: with no subscriptions the
      // broker decides what reaches this session, and the handler picks what it wants.
      inbox_.push_back(
          Incoming{.message = Message{std::move(publish->topic), std::move(publish->payload)},
                   .qos = publish->qos,
                   .packetId = publish->packetId,
                   .from = conn});
      if (dispatcherIdle_) inboxWake_.cancel();
    } else if (const auto* ack = std::get_if<codec::Puback>(&packet)) {
      store_.Acknowledge(ack->packetId);
    }
    // Anything else (a second CONNACK, SUBACK, PUBREC for QoS 2 we never send) is ignored.
  }
}

asio::awaitable<void> ClientImpl::dispatchLoop([[maybe_unused]] std::shared_ptr<ClientImpl> self) {
  while (!stopped_) {
    if (inbox_.empty()) {
      dispatcherIdle_ = true;
      inboxWake_.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ec;
      auto waitOp = inboxWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waitOp);
      dispatcherIdle_ = false;
      continue;
    }
    Incoming in = std::move(inbox_.front());
    inbox_.pop_front();
    if (options_.onMessage) {
      try {
        auto handlerOp = options_.onMessage(std::move(in.message));
        co_await std::move(handlerOp);
      } catch (...) {
        // Disconnect cancels a handler that is still running; any other exception from a
        // handler is a bug and goes on up.
        if (!stopped_) throw;
      }
    }
    if (stopped_) break;
    acknowledge(in);
  }
}

void ClientImpl::acknowledge(const Incoming& in) {
  if (in.qos == 0) return;
  // Only the connection the message came on knows its packet id: after a reconnection
  // the id may belong to another message.
  auto conn = in.from.lock();
  if (!conn || conn->Failed()) return;
  // QoS 2 is taken as at-least-once: delivered on PUBLISH, PUBREC after the handler, and
  // the PUBREL answered with PUBCOMP by the connection. A redelivery is delivered again.
  const auto type = in.qos == 1 ? codec::PacketType::Puback : codec::PacketType::Pubrec;
  const uint16_t id = in.packetId;
  conn->Append([type, id](std::string& out) { codec::AppendAck(out, type, id); });
}

}  // namespace ahu::mqtt
