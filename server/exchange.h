#pragma once
// The rules of a session's exchange with its terminal, without sockets or timers: after
// each written frame the session waits for answer bytes until a deadline; the first
// chunk it ever receives is the terminal's identity; after that, chunks are reassembled
// into the unit's status answer (02 03 A8, 168 register bytes, CRC) or dropped.
//
// The session feeds in what happened (a frame written, a chunk received, the time) and
// carries out the step that comes back. One receive per exchange once registered: a
// partial answer waits for the receive that follows the next write.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/tcp/clock.h"

namespace ahu::server {

class Exchange {
 public:
  using Clock = tcp::Clock;

  enum class Step {
    receive,   // receive once, until Deadline()
    identity,  // the chunk is the registration packet; the answer is still due (Next)
    answer,    // a whole status answer, in Result::bytes; the exchange is over
    dropped,   // the chunk is not (the start of) a status answer and went; over
    needMore,  // the start of an answer is held for a later receive; over
    timedOut,  // the deadline has passed; over
  };

  struct Result {
    Step step;
    // identity: the whole chunk; answer: its 173 bytes (the rest of the chunk is dropped).
    // They point into the chunk given or into `joined`, and stay valid while both live.
    std::span<const uint8_t> bytes;
    // An answer that came in pieces, taken out of the exchange.
    std::vector<uint8_t> joined;
  };

  // A frame was written: its answer is due by `deadline` (the session's answer wait).
  void Begin(Clock::time_point deadline) { deadline_ = deadline; }
  Clock::time_point Deadline() const { return deadline_; }

  // Before each receive of the exchange: receive, or timedOut once the deadline passed.
  Step Next(Clock::time_point now) const {
    return now >= deadline_ ? Step::timedOut : Step::receive;
  }

  // What one receive brought (without an error).
  Result Received(std::span<const uint8_t> chunk);

  // The first chunk has been taken as the identity.
  bool Registered() const { return registered_; }
  // The connection is closed: not registered any more, nothing held.
  void Close();

  // The start of an answer waiting for the rest; empty between exchanges otherwise.
  std::span<const uint8_t> Held() const { return held_; }

 private:
  Result reassemble(std::span<const uint8_t> chunk);
  void clearHeld();

  Clock::time_point deadline_{};
  bool registered_ = false;
  std::vector<uint8_t> held_;
};

}  // namespace ahu::server
