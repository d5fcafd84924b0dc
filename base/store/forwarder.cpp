/*
 * Decides which messages to send and when to read more from the store. They enter queue_ through
 * Added or ReadDone, move to inflight_ as advance() finds room and rate, and leave on
 * acknowledgement. latestAdded_ is the newest id known and highestQueued_ the point memory has
 * reached; reads fill the gap between them. After a store failure the gap is ignored and the queue
 * is trimmed by bytes.
 */
#include "base/store/forwarder.h"

#include <algorithm>
#include <iterator>

namespace ahu::store {

// highestQueued_ stays 0, so a store that was not empty is backlog at once, read from its start.
// At 2000 per second the bucket holds 200 and quantum_ is 20; at 5 both are 1.
Forwarder::Forwarder(ForwarderOptions options, uint64_t storedUpTo, Micros now)
    : options_(options),
      rate_(options.ratePerSecond, std::max<uint32_t>(1, options.ratePerSecond / 10), now),
      quantum_(std::max<uint32_t>(1, options.ratePerSecond / 100)),
      latestAdded_(storedUpTo) {
  options_.maxInflight = std::max<std::size_t>(options_.maxInflight, 1);
  // With 0 the queue could never be shorter than a batch, and no read would be requested.
  options_.readBatch = std::max<std::size_t>(options_.readBatch, 1);
}

void Forwarder::Added(Message message, bool stored) {
  if (message.id <= latestAdded_) return;  // out of order: not from Store::Append
  if (!stored) storeFailed_ = true;
  if (storeFailed_) {
    // Only in memory now. Messages still in the store wait for the next start.
    // highestQueued_ stays: StoreFailed tells by it which messages memory never had.
    latestAdded_ = message.id;
    push(std::move(message));
    trimWithoutStore();
    return;
  }
  // Kept in memory only while nothing older waits in the store alone.
  const bool next = latestAdded_ == highestQueued_ && !readPending_;
  latestAdded_ = message.id;
  // If 11 does not fit, highestQueued_ stays at 10, so 12 is left to the store however small;
  // otherwise it would overtake 11.
  if (next && queueBytes_ + message.Bytes() <= options_.memoryBytes) {
    highestQueued_ = message.id;
    push(std::move(message));
  }
}

void Forwarder::Connected() { connected_ = true; }

void Forwarder::Disconnected() {
  connected_ = false;
  while (!inflight_.empty()) {
    queueBytes_ += inflight_.back().Bytes();
    // From the back, so that 5 and 6 in flight before a queued 7 give 5, 6, 7.
    queue_.push_front(std::move(inflight_.back()));
    inflight_.pop_back();
  }
}

bool Forwarder::Acknowledged(uint64_t id) {
  auto match = [id](const Message& m) { return m.id == id; };
  if (auto it = std::find_if(inflight_.begin(), inflight_.end(), match); it != inflight_.end()) {
    inflight_.erase(it);
    ++acknowledged_;
    return true;
  }
  // A late acknowledgement of a message that went back to the queue when its session was
  // lost: it was delivered. Such messages are at the head of the queue.
  const auto head = static_cast<std::ptrdiff_t>(std::min(queue_.size(), options_.maxInflight));
  if (auto it = std::find_if(queue_.begin(), queue_.begin() + head, match);
      it != queue_.begin() + head) {
    queueBytes_ -= it->Bytes();
    queue_.erase(it);
    ++acknowledged_;
    return true;
  }
  return false;
}

void Forwarder::ReadDone(ReadResult result) {
  readPending_ = false;
  if (storeFailed_ || !result.ok) return;
  for (Message& m : result.messages) {
    if (m.id <= highestQueued_) continue;
    highestQueued_ = m.id;
    push(std::move(m));
  }
  // Moves past ids that were scanned but not returned; otherwise Backlog() would stay true for
  // them and the same read would repeat.
  highestQueued_ = std::max(highestQueued_, result.scannedUpTo);
}

void Forwarder::StoreFailed(std::vector<Message> unwritten) {
  storeFailed_ = true;
  readPending_ = false;
  std::erase_if(unwritten, [this](const Message& m) { return m.id <= highestQueued_; });
  if (!unwritten.empty()) {
    std::sort(unwritten.begin(), unwritten.end(),
              [](const Message& a, const Message& b) { return a.id < b.id; });
    for (const Message& m : unwritten) queueBytes_ += m.Bytes();
    std::deque<Message> merged;
    // Messages added since the failure may already be queued with higher ids: 8, 12 merged with 9,
    // 10 gives 8, 9, 10, 12.
    std::merge(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()),
               std::make_move_iterator(unwritten.begin()), std::make_move_iterator(unwritten.end()),
               std::back_inserter(merged),
               [](const Message& a, const Message& b) { return a.id < b.id; });
    queue_ = std::move(merged);
  }
  trimWithoutStore();
}

Forwarder::Step Forwarder::advance(Micros now) {
  Step step;
  if (!connected_) return step;
  const std::size_t room =
      options_.maxInflight > inflight_.size() ? options_.maxInflight - inflight_.size() : 0;
  for (std::size_t n = rate_.Take(now, std::min(room, queue_.size())); n > 0; --n) {
    queueBytes_ -= queue_.front().Bytes();
    inflight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++sent_;
  }
  const std::size_t waiting = std::min(queue_.size(), options_.maxInflight - inflight_.size());
  // With quantum_ at 20, 500 waiting messages wake at 20 tokens, and 3 at 3. A full window sets no
  // time: an acknowledgement must make room first.
  if (waiting > 0) step.wakeAt = rate_.When(std::min(waiting, quantum_));
  if (Backlog() && !readPending_ && queue_.size() < options_.readBatch) {
    step.read = ReadRequest{highestQueued_, options_.readBatch};
    readPending_ = true;
  }
  return step;
}

void Forwarder::push(Message message) {
  queueBytes_ += message.Bytes();
  queue_.push_back(std::move(message));
}

void Forwarder::trimWithoutStore() {
  // queueBytes_ leaves out messages in flight, so these are never dropped here.
  while (queueBytes_ > options_.memoryBytesWithoutStore && !queue_.empty()) {
    queueBytes_ -= queue_.front().Bytes();
    queue_.pop_front();
    ++droppedFromMemory_;
  }
}

}  // namespace ahu::store
