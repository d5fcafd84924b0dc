#pragma once
// One uplink message as the store keeps it: the bytes exactly as they are published, so
// that a message sent after a restart carries the timestamps it was written with.
#include <cstdint>
#include <string>
#include <vector>

namespace ahu::store {

struct Message {
  uint64_t id = 0;  // the order of writing: every message has a larger id than the one before
  std::string topic;
  std::string payload;
  uint8_t qos = 0;

  std::size_t Bytes() const { return topic.size() + payload.size(); }
};

// What a read of the store found: the oldest messages after the id asked for, in order.
struct ReadResult {
  std::vector<Message> messages;
  // Every message with an id up to this one that the store still holds was returned
  // (a read that found fewer than it asked for covers all that was written before it).
  uint64_t scannedUpTo = 0;
  bool ok = true;  // false: the store has failed and nothing more will be read
};

}  // namespace ahu::store
