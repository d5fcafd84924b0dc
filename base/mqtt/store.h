#pragma once
// The session's QoS 1 messages not yet acknowledged, in publication order: an in-flight
// window of messages sent under a packet id, in front of a queue of messages waiting for
// one. Each message is kept as its PUBLISH packet, encoded once when it is published;
// the id is written into it when it enters the window, and a resend needs only the DUP bit.
//
// Packet ids are handed out as messages are sent, so the store is bounded by bytes, not
// by the 65,535 ids: while it holds more than its byte limit, the oldest messages are
// dropped. While a connection is up, only messages still waiting may go: those in the
// window are on that connection, and their ids may still be acknowledged. Once it is
// lost (Detach), the window's messages may go too, oldest first.
//
// The window alone is what a store on disk would feed: messages come into it from the
// queue in order (SendPending), and leave it when acknowledged.
//
// A message's packet buffer is kept for the next one when it leaves, and both queues are
// rings: in the steady flow of publications and acknowledgements the store allocates
// nothing, however many messages the broker leaves unacknowledged at once. As many
// buffers are kept as the window held at its fullest lately (at least a few dozen): the
// peak of the last two periods of Limits::sparePeriod publications, so that a backlog
// that comes and goes finds its buffers again, and one that has not come back for that
// long gives them up.
//
// Tracked messages (a token other than 0) belong to a sender that keeps them itself and
// sends them again after a reconnection (the on-disk store's forwarder): they are not
// kept across a lost connection (Detach removes them), Acknowledge gives their token
// back, and the byte limit neither counts nor drops them, since their sender bounds how
// many are out at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/mqtt/codec.h"
#include "base/mqtt/packet_ids.h"
#include "base/mqtt/ring.h"

namespace ahu::mqtt {

class Store {
 public:
  struct Limits {
    std::size_t maxBytes = std::size_t{256} << 20;  // of packets held, window and queue
    std::size_t maxInflight = 65535;                // messages under a packet id, 1 to 65535
    // Publications per period of the window's peak (above): about 9 minutes at 1,900
    // reports a second, 26 s at 40,000.
    std::size_t sparePeriod = std::size_t{1} << 20;
  };

  struct Entry {
    uint16_t id = 0;    // 0 once acknowledged (or dropped)
    bool sent = false;  // handed to a connection at least once: a resend is a redelivery
    uint8_t tag = 0;    // the publisher's, given back at the acknowledgement or the drop
    std::string packet;
    uint64_t token = 0;  // a tracked message's token, 0 for any other
  };

  explicit Store(Limits limits);
  Store() : Store(Limits{}) {}

  // An empty buffer with room for a packet of `size` bytes: the last one that a message
  // no longer needs (grown if it is too small), or a new one, with some room to spare so
  // that a slightly longer packet later fits it too.
  std::string TakeBuffer(std::size_t size);
  // Buffers kept for later messages now.
  std::size_t SpareBuffers() const { return spare_.size(); }

  // Queues a QoS 1 PUBLISH packet (encoded with packet id 0) behind every message held,
  // then drops the oldest messages that may go while over the byte limit (the new one
  // too, when nothing older may go). Returns how many were dropped. A `token` other than
  // 0 makes it a tracked message (above). The tags of the messages dropped are in
  // LastDropped until the next Add.
  std::size_t Add(std::string packet, uint64_t token = 0, uint8_t tag = 0);
  const std::vector<uint8_t>& LastDropped() const { return dropped_; }

  // With a connection up: moves waiting messages into the window, in order, while it has
  // room, each under a fresh packet id, and hands each to `send(packet)`.
  template <class Send>
  void SendPending(Send&& send) {
    while (!queue_.empty() && live_ < maxInflight_) {
      Entry& e = enter(std::move(queue_.front().packet), queue_.front().token, queue_.front().tag);
      queue_.pop_front();
      e.sent = true;
      send(std::string_view(e.packet));
    }
  }

  // After a (re)connection: the window's messages again, oldest first, marked as
  // redeliveries (DUP) when they went out before, then the waiting ones as SendPending
  // does. From now on the window's messages belong to this connection.
  template <class Send>
  void SendAll(Send&& send) {
    attached_ = true;
    window_.for_each([&](Entry& e) {
      if (e.id == 0) return;
      if (e.sent) codec::SetDup(e.packet);
      e.sent = true;
      send(std::string_view(e.packet));
    });
    SendPending(send);
  }

  // The connection is gone: until the next SendAll, the window's messages may be dropped
  // when the store is over its limit. Tracked messages are removed, sent or not.
  void Detach();

  // Removes the message in the window with this id; false when there is none. SendPending
  // then fills the place.
  bool Acknowledge(uint16_t id);
  // The token of the message in the window with this id (0: none, or not tracked).
  uint64_t TokenOf(uint16_t id) const;
  // The tag of the message in the window with this id (0 when there is none).
  uint8_t TagOf(uint16_t id) const;

  // Visits the window's messages, oldest first.
  template <class F>
  void ForEachInFlight(F&& f) {
    window_.for_each([&](Entry& e) {
      if (e.id != 0) f(e);
    });
  }

  std::size_t Size() const { return live_ + queue_.size(); }  // messages held
  std::size_t InFlight() const { return live_; }              // under a packet id
  std::size_t Bytes() const { return bytes_; }  // of the packets held, tracked ones left out
  bool Contains(uint16_t id) const { return id != 0 && seqById_[id] != 0; }

 private:
  struct Waiting {
    std::string packet;
    uint64_t token = 0;
    uint8_t tag = 0;
  };

  Entry& enter(std::string packet, uint64_t token, uint8_t tag);
  void remove(Entry& e);
  std::size_t dropOldest();
  void DropAcknowledgedFront();
  void Compact();
  void recycle(std::string& packet);
  // The most buffers to keep: the window's peak lately, at least kSpareBuffers.
  std::size_t keptBuffers() const;
  void countAdd();

  std::size_t maxBytes_;
  std::size_t maxInflight_;
  std::size_t sparePeriod_;
  bool attached_ = false;
  std::size_t bytes_ = 0;
  std::vector<uint8_t> dropped_;  // tags of the messages the last Add dropped

  Ring<Waiting> queue_;             // waiting for a packet id, oldest first
  std::vector<std::string> spare_;  // buffers of messages gone, for the next ones, newest last
  std::size_t adds_ = 0;            // publications in this period
  std::size_t peak_ = 0;            // messages in the window at most, this period
  std::size_t lastPeak_ = 0;        // the same, the period before

  PacketIds ids_;
  // The window, in the order its messages were sent (which is publication order).
  // Acknowledged entries stay as empty tombstones until they reach the front, so that an
  // entry's position follows from its sequence number without a search.
  Ring<Entry> window_;
  uint64_t frontSeq_ = 0;          // sequence number of window_.front()
  std::vector<uint64_t> seqById_;  // per packet id: sequence number + 1, 0 when free
  std::size_t live_ = 0;           // entries of the window not acknowledged
};

}  // namespace ahu::mqtt
