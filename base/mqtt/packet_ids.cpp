#include "base/mqtt/packet_ids.h"

namespace ahu::mqtt {

uint16_t PacketIds::Allocate() {
  if (count_ >= 65535) return 0;
  // Go round from the last id so that a just-released id is not reused at once: a late
  // acknowledgement for it could otherwise be taken for the new message's.
  uint16_t id = last_;
  do {
    id = id == 65535 ? 1 : id + 1;
  } while (used_[id]);
  used_[id] = true;
  last_ = id;
  ++count_;
  return id;
}

void PacketIds::Release(uint16_t id) {
  if (id == 0 || !used_[id]) return;
  used_[id] = false;
  --count_;
}

}  // namespace ahu::mqtt
