#include "server/exchange.h"

#include <algorithm>

namespace ahu::server {

namespace {

// A status answer: slave 2, function 3, 168 register bytes, two CRC bytes.
constexpr uint8_t kAnswerHeader[3] = {0x02, 0x03, 0xA8};
constexpr std::size_t kAnswerOverhead = 5;  // header and CRC around the byte count

}  // namespace

Exchange::Result Exchange::Received(std::span<const uint8_t> chunk) {
  if (registered_) return reassemble(chunk);
  // The identity is the whole chunk, byte for byte, whatever it holds.
  registered_ = true;
  return {Step::identity, chunk, {}};
}

// Only bytes that were received are compared: a chunk of one or two bytes, even 02 or
// 02 03, is no answer. Bytes after a whole answer are dropped with the buffer.
Exchange::Result Exchange::reassemble(std::span<const uint8_t> chunk) {
  std::span<const uint8_t> buffer = chunk;
  if (!held_.empty()) {
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    buffer = held_;
  }
  const bool isAnswer =
      buffer.size() >= 3 && std::equal(kAnswerHeader, kAnswerHeader + 3, buffer.begin());
  if (!isAnswer) {
    clearHeld();
    return {Step::dropped, {}, {}};
  }
  const std::size_t length = buffer[2] + kAnswerOverhead;
  if (buffer.size() < length) {
    if (held_.empty()) held_.assign(chunk.begin(), chunk.end());
    return {Step::needMore, {}, {}};
  }
  if (held_.empty()) return {Step::answer, chunk.first(length), {}};  // the usual case: no copy
  Result result{Step::answer, {}, std::move(held_)};
  clearHeld();
  result.bytes = std::span<const uint8_t>(result.joined).first(length);
  return result;
}

void Exchange::Close() {
  registered_ = false;
  clearHeld();
}

// Between exchanges nothing is kept, not even the storage: with many thousands of idle
// sessions, even a small retained buffer each adds up.
void Exchange::clearHeld() { std::vector<uint8_t>().swap(held_); }

}  // namespace ahu::server
