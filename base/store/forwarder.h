#pragma once
// What goes to the broker, and when, for the messages of the store. No I/O: the caller
// says what happened (a message stored, the session up or down, an acknowledgement, a
// read of the store done) and then asks Next what to do: which messages to send now,
// which read of the store to make, and when to ask again. One thread only (the cloud
// link's); time is a parameter.
//
// Order: messages go out by id, the order they were written in: what the store held at
// start-up and what gathered while the session was down, before anything newer.
// Window: at most maxInflight sent and not acknowledged.
// Rate: at most ratePerSecond (a token bucket holding a tenth of a second's worth), so a
// long backlog neither floods the broker nor holds the event loop; when the limit holds
// messages back, Next asks to be called again when a hundredth of a second's worth may go.
// Memory: unsent messages are kept in memory up to memoryBytes; once one did not fit,
// newer ones wait in the store only, and are read back in batches of readBatch, in
// order, when the session is up and fewer than readBatch are left in memory.
// Lost session: what was sent and not acknowledged goes again first after the
// reconnection, in order (the MQTT client must then not send it again on its own).
//
// Contract with the store: call Added right after Store::Append, on this thread, for
// every message, so that the ids come in order; perform each read that Next asks for
// and hand its result to ReadDone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/store/message.h"
#include "base/store/rate_limit.h"

namespace ahu::store {

struct ForwarderOptions {
  std::size_t maxInflight = 1000;
  uint32_t ratePerSecond = 2000;
  std::size_t memoryBytes = std::size_t{1} << 20;
  std::size_t readBatch = 256;
  // Once the store has failed, unsent messages live only in memory: at most this much,
  // beyond which the oldest are dropped (counted).
  std::size_t memoryBytesWithoutStore = std::size_t{256} << 20;
};

class Forwarder {
 public:
  using Micros = std::chrono::microseconds;

  struct ReadRequest {
    uint64_t afterId = 0;
    std::size_t count = 0;
    bool operator==(const ReadRequest&) const = default;
  };
  struct Step {
    std::optional<ReadRequest> read;  // make this read and hand the result to ReadDone
    std::optional<Micros> wakeAt;     // call Next again at this time
  };

  // `storedUpTo`: the largest id in the store when it was opened (0 if it was empty).
  Forwarder(ForwarderOptions options, uint64_t storedUpTo, Micros now);

  // A message just appended to the store; `stored` false if the store did not keep it.
  void Added(Message message, bool stored = true);
  void Connected();
  // What was in flight goes back to the head of the queue.
  void Disconnected();
  // The broker acknowledged this message: true if it was in flight (remove it from the
  // store then).
  bool Acknowledged(uint64_t id);
  void ReadDone(ReadResult result);
  // The store has failed (Options::onFailure): these messages are not on disk.
  void StoreFailed(std::vector<Message> unwritten);

  // Hands each message to send now to `send(const Message&)`, oldest first, and says
  // what else to do. `send` must not call back into the forwarder.
  template <class Send>
  Step Next(Micros now, Send&& send) {
    const std::size_t before = inflight_.size();
    Step step = advance(now);
    for (std::size_t i = before; i < inflight_.size(); ++i) send(std::as_const(inflight_[i]));
    return step;
  }

  std::size_t Inflight() const { return inflight_.size(); }
  std::size_t Queued() const { return queue_.size(); }  // unsent, in memory
  std::size_t QueuedBytes() const { return queueBytes_; }
  // Unsent messages in the store that are not in memory.
  bool Backlog() const { return !storeFailed_ && latestAdded_ > highestQueued_; }
  uint64_t Sent() const { return sent_; }  // a resend counts again
  uint64_t AcknowledgedCount() const { return acknowledged_; }
  uint64_t DroppedFromMemory() const { return droppedFromMemory_; }

 private:
  Step advance(Micros now);
  void push(Message message);
  void trimWithoutStore();

  ForwarderOptions options_;
  RateLimit rate_;
  std::size_t quantum_;  // messages worth waking up for

  std::deque<Message> queue_;  // unsent, by id
  std::size_t queueBytes_ = 0;
  std::deque<Message> inflight_;  // sent and not acknowledged, by id
  // Every unsent message with an id up to this one is in queue_; newer ones are in the
  // store only, up to latestAdded_.
  uint64_t highestQueued_ = 0;
  uint64_t latestAdded_ = 0;
  bool connected_ = false;
  bool readPending_ = false;
  bool storeFailed_ = false;

  uint64_t sent_ = 0;
  uint64_t acknowledged_ = 0;
  uint64_t droppedFromMemory_ = 0;
};

}  // namespace ahu::store
