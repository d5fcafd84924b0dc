#pragma once
// The QoS 1 messages published and not yet acknowledged, kept in publication order so
// that after a reconnection they go out again in the order they were first published.
// Each message is stored as its encoded PUBLISH packet: sending it again needs no
// encoding, only the DUP bit.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mqtt/codec.h"
#include "base/mqtt/packet_ids.h"

namespace ahu::mqtt {

class Store {
 public:
  struct Entry {
    uint16_t id = 0;    // 0 once acknowledged
    bool sent = false;  // handed to a connection at least once: a resend is a redelivery
    std::string packet;
  };

  // At most `capacity` messages (and never more than there are packet ids).
  explicit Store(std::size_t capacity = 65535);

  // Stores a new message under a fresh packet id; `encode(id)` returns its PUBLISH
  // packet. Returns the entry, or nullptr (and `encode` is not called) when full.
  template <class Encode>
  Entry* Add(Encode&& encode) {
    if (live_ >= capacity_) return nullptr;
    const uint16_t id = ids_.Allocate();
    if (id == 0) return nullptr;
    entries_.push_back(Entry{id, false, encode(id)});
    seqById_[id] = frontSeq_ + entries_.size();  // sequence number + 1
    ++live_;
    return &entries_.back();
  }

  // Removes the message with this id; false when no such message is stored.
  bool Acknowledge(uint16_t id);

  // Visits the stored messages, oldest first.
  template <class F>
  void ForEach(F&& f) {
    for (Entry& e : entries_) {
      if (e.id != 0) f(e);
    }
  }

  // Hands every stored message to `send(packet)`, oldest first, as after a
  // reconnection: one that went out before is marked as a redelivery (DUP).
  template <class Send>
  void SendAll(Send&& send) {
    ForEach([&send](Entry& e) {
      if (e.sent) codec::SetDup(e.packet);
      e.sent = true;
      send(std::string_view(e.packet));
    });
  }

  std::size_t Size() const { return live_; }
  bool Contains(uint16_t id) const { return id != 0 && seqById_[id] != 0; }

 private:
  void DropAcknowledgedFront();
  void Compact();

  std::size_t capacity_;
  PacketIds ids_;
  // Acknowledged entries stay as empty tombstones until they reach the front, so that an
  // entry's position follows from its sequence number without a search.
  std::deque<Entry> entries_;
  uint64_t frontSeq_ = 0;          // sequence number of entries_.front()
  std::vector<uint64_t> seqById_;  // per packet id: sequence number + 1, 0 when free
  std::size_t live_ = 0;
};

}  // namespace ahu::mqtt
