#pragma once
// Packet identifiers of the QoS 1 messages in flight: 1 to 65535, never two in use at once.
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace ahu::mqtt {

class PacketIds {
 public:
  // The next free id after the last one handed out, or 0 when all are in use.
  uint16_t Allocate();
  void Release(uint16_t id);
  bool InUse(uint16_t id) const { return used_[id]; }
  std::size_t Count() const { return count_; }

 private:
  std::bitset<65536> used_;
  uint16_t last_ = 0;
  std::size_t count_ = 0;
};

}  // namespace ahu::mqtt
