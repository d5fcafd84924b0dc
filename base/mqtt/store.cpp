#include "base/mqtt/store.h"

#include <algorithm>

namespace ahu::mqtt {

Store::Store(std::size_t capacity)
    : capacity_(std::min<std::size_t>(capacity, 65535)), seqById_(65536, 0) {}

bool Store::Acknowledge(uint16_t id) {
  if (!Contains(id)) return false;
  Entry& e = entries_[seqById_[id] - 1 - frontSeq_];
  e.id = 0;
  std::string().swap(e.packet);  // give the memory back now, not when the tombstone goes
  seqById_[id] = 0;
  ids_.Release(id);
  --live_;
  DropAcknowledgedFront();
  // One message that is never acknowledged must not let tombstones pile up behind it.
  if (entries_.size() > 2 * live_ + 64) Compact();
  return true;
}

void Store::DropAcknowledgedFront() {
  while (!entries_.empty() && entries_.front().id == 0) {
    entries_.pop_front();
    ++frontSeq_;
  }
}

void Store::Compact() {
  std::erase_if(entries_, [](const Entry& e) { return e.id == 0; });
  frontSeq_ = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) seqById_[entries_[i].id] = i + 1;
}

}  // namespace ahu::mqtt
