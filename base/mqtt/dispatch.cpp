// What arrives from the broker: the reader of each connection, and the one dispatcher
// that hands messages to onMessage in arrival order. The reader never waits for the
// dispatcher (so PINGRESP and PUBACK are read whatever the handler does); what it may
// queue meanwhile is bounded for every QoS, since a broker may send more than any window
// it keeps would allow. A message over the bound is dropped; QoS 1 and 2 ones still get
// their acknowledgement in their turn, from a small entry in the queue.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <type_traits>

#include "base/mqtt/client_impl.h"

namespace ahu::mqtt {
namespace {

// Packet ids 1 to 65535: what a broker may have out unacknowledged at most.
constexpr std::size_t kMaxUnacknowledged = 65535;

}  // namespace

asio::awaitable<void> ClientImpl::readLoop([[maybe_unused]] std::shared_ptr<ClientImpl> self,
                                           std::shared_ptr<Connection> conn) {
  codec::Packet packet;
  for (;;) {
    auto readOp = conn->ReadPacket(packet);
    if (!co_await std::move(readOp)) break;
    if (auto* publish = std::get_if<codec::Publish>(&packet)) {
      // Every message goes to the handler whatever its topic: with no subscriptions the
      // broker decides what reaches this session, and the handler picks what it wants.
      const std::size_t bytes = publish->topic.size() + publish->payload.size();
      if (!inboxTakes(bytes)) {
        note(Event::QueueFull, std::to_string(publish->qos));
        if (!dropIncoming(publish->qos, publish->packetId, conn, IncomingDrop::QueueFull)) break;
        continue;
      }
      if (publish->qos > 0 && unacknowledged_ >= kMaxUnacknowledged) {
        conn->Fail("more unacknowledged messages from the broker than packet identifiers");
        break;
      }
      queueIncoming(
          Incoming{.message = Message{std::move(publish->topic), std::move(publish->payload)},
                   .qos = publish->qos,
                   .packetId = publish->packetId,
                   .skipped = false,
                   .bytes = bytes,
                   .from = conn});
    } else if (const auto* skipped = std::get_if<codec::SkippedPublish>(&packet)) {
      note(Event::Skipped, std::to_string(skipped->length));
      if (!dropIncoming(skipped->qos, skipped->packetId, conn, IncomingDrop::TooLarge)) break;
    } else if (const auto* ack = std::get_if<codec::Puback>(&packet)) {
      const uint64_t token = store_.TokenOf(ack->packetId);
      const uint8_t tag = store_.TagOf(ack->packetId);
      if (store_.Acknowledge(ack->packetId)) {
        sendPending(*conn);
        if (options_.onPublishAcknowledged) options_.onPublishAcknowledged(tag);
        if (token != 0 && options_.onAcknowledged) options_.onAcknowledged(token);
      }
    }
    // Anything else (a second CONNACK, SUBACK, PUBREC for QoS 2 we never send) is ignored.
  }
}

asio::awaitable<void> ClientImpl::dispatchLoop([[maybe_unused]] std::shared_ptr<ClientImpl> self) {
  while (!stopped_) {
    if (inbox_.empty()) {
      dispatcherIdle_ = true;
      inboxWake_.expires_at(tcp::Timer::time_point::max());
      asio::error_code ec;
      auto waitOp = inboxWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waitOp);
      dispatcherIdle_ = false;
      continue;
    }
    Incoming in = std::move(inbox_.front());
    inbox_.pop_front();
    if (!in.skipped) --inboxHeld_;
    inboxBytes_ -= in.bytes;
    if (options_.onMessage && !in.skipped) {
      try {
        auto handlerOp = options_.onMessage(std::move(in.message));
        co_await std::move(handlerOp);
      } catch (...) {
        // Disconnect cancels a handler that is still running. Any other exception (no
        // memory for a command, a bug in one) fails this message only: the session and
        // the messages behind it go on.
        if (stopped_) break;
        noteHandlerFailure(std::current_exception());
      }
    }
    if (stopped_) break;
    if (in.qos > 0) --unacknowledged_;
    acknowledge(in);
  }
}

bool ClientImpl::inboxTakes(std::size_t bytes) const {
  // One message that finds none waiting is always taken, whatever its size.
  return inboxHeld_ == 0 || (inboxHeld_ < options_.maxQueuedMessages &&
                             inboxBytes_ + bytes <= options_.maxQueuedBytes);
}

void ClientImpl::queueIncoming(Incoming in) {
  if (!in.skipped) ++inboxHeld_;
  if (in.qos > 0) ++unacknowledged_;
  inboxBytes_ += in.bytes;
  inbox_.push_back(std::move(in));
  if (dispatcherIdle_) inboxWake_.cancel();
}

bool ClientImpl::dropIncoming(uint8_t qos, uint16_t packetId,
                              const std::shared_ptr<Connection>& conn, IncomingDrop reason) {
  if (options_.onIncomingDropped) options_.onIncomingDropped(reason);
  if (qos == 0) return true;
  // A broker keeps each packet id until our acknowledgement: it cannot have more
  // messages out than there are ids, whatever window it ignores. So these entries are
  // bounded too.
  if (unacknowledged_ >= kMaxUnacknowledged) {
    conn->Fail("more unacknowledged messages from the broker than packet identifiers");
    return false;
  }
  // Its acknowledgement waits for those of the messages ahead of it: PUBACKs go out in
  // the order the messages came.
  queueIncoming(Incoming{
      .message = {}, .qos = qos, .packetId = packetId, .skipped = true, .bytes = 0, .from = conn});
  return true;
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
