#include "base/mqtt/store.h"

#include <algorithm>

namespace ahu::mqtt {
namespace {

// Buffers kept for later messages at least, whatever the window's peak.
constexpr std::size_t kSpareBuffers = 64;
// New buffers are made in steps of this, so that a packet a few bytes longer than the
// one before (a reading with one more digit) still fits a kept buffer.
constexpr std::size_t kBufferStep = 64;

}  // namespace

Store::Store(Limits limits)
    : maxBytes_(limits.maxBytes),
      maxInflight_(std::clamp<std::size_t>(limits.maxInflight, 1, 65535)),
      sparePeriod_(std::max<std::size_t>(limits.sparePeriod, 1)),
      seqById_(65536, 0) {
  spare_.reserve(kSpareBuffers);  // grows with the window's peak, and shrinks with it
}

std::string Store::TakeBuffer(std::size_t size) {
  // The newest: the packets of one publisher are of much the same size, so it fits as a
  // rule; one that does not is grown (as costly as a new one), so that the buffers kept
  // come to fit the largest packets in use and no search among them is needed.
  std::string buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer.clear();
  }
  if (buffer.capacity() < size)
    buffer.reserve((size + kBufferStep - 1) / kBufferStep * kBufferStep);
  return buffer;
}

std::size_t Store::keptBuffers() const { return std::max({kSpareBuffers, peak_, lastPeak_}); }

void Store::recycle(std::string& packet) {
  if (packet.capacity() > 0 && spare_.size() < keptBuffers()) spare_.push_back(std::move(packet));
  std::string().swap(packet);  // what was not kept goes now
}

// A new period begins every sparePeriod_ publications; the buffers beyond what the last
// two periods' peaks call for go then.
void Store::countAdd() {
  if (++adds_ < sparePeriod_) return;
  adds_ = 0;
  lastPeak_ = peak_;
  peak_ = live_;
  const std::size_t kept = keptBuffers();
  if (spare_.size() > kept) {
    spare_.resize(kept);
    spare_.shrink_to_fit();
  }
}

std::size_t Store::Add(std::string packet, uint64_t token, uint8_t tag) {
  dropped_.clear();
  countAdd();
  if (token == 0) bytes_ += packet.size();
  queue_.push_back(Waiting{std::move(packet), token, tag});
  return token == 0 ? dropOldest() : 0;
}

std::size_t Store::dropOldest() {
  std::size_t dropped = 0;
  while (bytes_ > maxBytes_) {
    if (!attached_ && live_ > 0) {
      dropped_.push_back(window_.front().tag);
      remove(window_.front());  // the front is never a tombstone
      DropAcknowledgedFront();
    } else if (!queue_.empty()) {
      // The oldest message that is not tracked (tracked ones are never dropped here).
      std::size_t i = 0;
      while (i < queue_.size() && queue_[i].token != 0) ++i;
      if (i == queue_.size()) break;
      bytes_ -= queue_[i].packet.size();
      dropped_.push_back(queue_[i].tag);
      recycle(queue_[i].packet);
      if (i == 0) {
        queue_.pop_front();
      } else {
        queue_.erase_if([&, at = std::size_t{0}](const Waiting&) mutable { return at++ == i; });
      }
    } else {
      break;
    }
    ++dropped;
  }
  return dropped;
}

Store::Entry& Store::enter(std::string packet, uint64_t token, uint8_t tag) {
  const uint16_t id = ids_.Allocate();  // never 0: the window holds at most 65535
  codec::SetPacketId(packet, id);
  window_.push_back(Entry{id, false, tag, std::move(packet), token});
  seqById_[id] = frontSeq_ + window_.size();  // sequence number + 1
  ++live_;
  peak_ = std::max(peak_, live_);
  return window_.back();
}

void Store::remove(Entry& e) {
  if (e.token == 0) bytes_ -= e.packet.size();
  seqById_[e.id] = 0;
  ids_.Release(e.id);
  e.id = 0;
  recycle(e.packet);  // now, not when the tombstone goes
  --live_;
}

bool Store::Acknowledge(uint16_t id) {
  if (!Contains(id)) return false;
  remove(window_[seqById_[id] - 1 - frontSeq_]);
  DropAcknowledgedFront();
  // One message that is never acknowledged must not let tombstones pile up behind it.
  if (window_.size() > 2 * live_ + 64) Compact();
  return true;
}

uint64_t Store::TokenOf(uint16_t id) const {
  return Contains(id) ? window_[seqById_[id] - 1 - frontSeq_].token : 0;
}

uint8_t Store::TagOf(uint16_t id) const {
  return Contains(id) ? window_[seqById_[id] - 1 - frontSeq_].tag : 0;
}

void Store::Detach() {
  attached_ = false;
  bool removed = false;
  window_.for_each([&](Entry& e) {
    if (e.id != 0 && e.token != 0) {
      remove(e);
      removed = true;
    }
  });
  queue_.erase_if([](const Waiting& w) { return w.token != 0; });
  if (!removed) return;
  DropAcknowledgedFront();
  if (window_.size() > 2 * live_ + 64) Compact();
}

void Store::DropAcknowledgedFront() {
  while (!window_.empty() && window_.front().id == 0) {
    window_.pop_front();
    ++frontSeq_;
  }
}

void Store::Compact() {
  window_.erase_if([](const Entry& e) { return e.id == 0; });
  frontSeq_ = 0;
  for (std::size_t i = 0; i < window_.size(); ++i) seqById_[window_[i].id] = i + 1;
}

}  // namespace ahu::mqtt
