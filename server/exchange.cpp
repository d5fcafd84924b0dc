#include "server/exchange.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "server/status.h"

namespace ahu::server {

namespace {

// A status answer: slave 2, function 3, 168 register bytes, two CRC bytes.
constexpr uint8_t kAnswerHeader[3] = {0x02, 0x03, 0xA8};
constexpr std::size_t kAnswerOverhead = 5;  // header and CRC around the byte count

bool isStatusPoll(std::span<const uint8_t> frame) {
  return std::equal(frame.begin(), frame.end(), kStatusPollFrame.begin(), kStatusPollFrame.end());
}

CloseReason reasonOf(Exchange::Failure failure) {
  switch (failure) {
    case Exchange::Failure::endOfStream:
      return CloseReason::endOfStream;
    case Exchange::Failure::reset:
      return CloseReason::connectionReset;
    default:
      return CloseReason::readError;
  }
}

}  // namespace

std::string_view CloseReasonName(CloseReason reason) {
  switch (reason) {
    case CloseReason::none:
      return "none";
    case CloseReason::endOfStream:
      return "end_of_stream";
    case CloseReason::connectionReset:
      return "connection_reset";
    case CloseReason::readError:
      return "read_error";
    case CloseReason::writeFailure:
      return "write_failure";
    case CloseReason::writeDeadline:
      return "write_deadline";
    case CloseReason::exception:
      return "exception";
    case CloseReason::notRegistered:
      return "not_registered";
    case CloseReason::notAllowed:
      return "not_allowed";
    case CloseReason::drained:
      return "drained";
    case CloseReason::closeSignal:
      return "close_signal";
  }
  return "none";
}

void Exchange::Actions::Push(Action action) {
  if (size_ == kCapacity) throw std::logic_error("session machine: too many actions in one step");
  items_[size_++] = std::move(action);
}

Exchange::~Exchange() {
  // Offers still queued belong to producers that outlive no session: unlink them.
  while (pop() != nullptr) {
  }
}

std::span<const uint8_t> Exchange::Held() const {
  if (heldIsAnswer_) return {};
  return held_;
}

void Exchange::Handle(const Input& input, Time now, Actions& out) {
  if (heldIsAnswer_) {  // a joined answer was given out in the last step: it goes now
    heldIsAnswer_ = false;
    clearHeld();
  }
  std::visit([&](const auto& in) { on(in, now, out); }, input);
}

// ---- the inputs ----

void Exchange::on(PollDue, Time now, Actions& out) {
  if (closeFired_) return;  // the poller has ended
  if (!pollStarted_) {      // the first poll is due as the poller starts
    pollStarted_ = true;
    pollDue_ = now;
  }
  if (!pollLink_.queued) push(pollLink_);
  takeNext(now, out);
}

void Exchange::on(const Offered& in, Time now, Actions& out) {
  if (closeFired_) {
    in.offer->next = nullptr;
    out.Push(Settle{in.offer, false});
    return;
  }
  push(*in.offer);
  takeNext(now, out);
}

void Exchange::on(const Withdrawn& in, Time, Actions&) {
  if (in.offer->queued) erase(*in.offer);
}

void Exchange::on(const Written& in, Time now, Actions& out) {
  if (phase_ != Phase::writing) return;  // the loop has ended meanwhile
  Frame().swap(current_);                // a command's frame is not kept once written
  if (in.failure != Failure::none) {
    over({Outcome::writeFailed, polling_, {}, in.failure, in.error, {}}, now, out);
    return;
  }
  deadline_ = now + timings_.answerWait;  // set once for the whole exchange
  awaitAnswer(now, out);
}

void Exchange::on(const Received& in, Time now, Actions& out) {
  if (phase_ == Phase::probing) {
    // What waited before the first write. A failure shows again at the write, or at the
    // receive after it.
    if (in.failure == Failure::none) takeIdentity(in.bytes, out);
    write(out);
    return;
  }
  if (phase_ != Phase::receiving) return;
  if (in.failure == Failure::timedOut) {
    over({Outcome::timedOut, polling_, {}, {}, {}, {}}, now, out);
    return;
  }
  if (in.failure != Failure::none) {  // bytes that came with the failure are dropped
    over({Outcome::receiveFailed, polling_, {}, in.failure, in.error, {}}, now, out);
    return;
  }
  if (!registered_) {
    takeIdentity(in.bytes, out);
    awaitAnswer(now, out);  // the answer to the frame written is still due
    return;
  }
  std::span<const uint8_t> answer;
  const Outcome outcome = reassemble(in.bytes, answer);
  over({outcome, polling_, answer, {}, {}, {}}, now, out);
}

void Exchange::on(NothingWaiting, Time, Actions& out) {
  if (phase_ == Phase::probing) write(out);
}

void Exchange::on(CloseSignal, Time, Actions& out) {
  if (closeFired_) return;
  fireClose(out);
  if (phase_ == Phase::idle) endLoop(out);  // waiting for a frame: the loop ends at once
}

// A session that has not registered by now, with nothing waiting that could be its
// registration packet, is closed without ever being announced. Bytes being taken in as
// the packet (ReceiveWaiting) have arrived.
void Exchange::on(const RegisterDue& in, Time now, Actions& out) {
  if (registered_ || in.bytesWaiting || phase_ == Phase::probing) return;
  on(CloseAsked{CloseReason::notRegistered}, now, out);
}

// The exchange in progress ends, the connection closes (the close handler runs) and the
// loop ends; a write still under way finishes into the ended loop.
void Exchange::on(const CloseAsked& in, Time now, Actions& out) {
  if (connectionClosed_ || phase_ == Phase::ended) return;
  if (phase_ == Phase::writing || phase_ == Phase::receiving) {
    out.Push(ExchangeOver{Outcome::sessionClosed, polling_, {}, {}, {}, {}});
    polling_ = false;
  }
  closeConnection(in.reason, {}, out);
  phase_ = Phase::idle;
  takeNext(now, out);
}

void Exchange::on(const Fault& in, Time, Actions& out) {
  if (phase_ == Phase::ended) return;
  // The exchange had begun when its frame went out (or was going out).
  const bool begun = phase_ == Phase::receiving || (phase_ == Phase::writing && !in.ioSkipped);
  if (begun) out.Push(ExchangeOver{Outcome::fault, polling_, {}, {}, {}, in.what});
  polling_ = false;
  closeConnection(CloseReason::exception, {}, out);
  endLoop(out);
}

// ---- the loop ----

// The next frame, or the end once the close signal has fired.
void Exchange::takeNext(Time now, Actions& out) {
  if (phase_ != Phase::idle) return;
  if (closeFired_) {
    endLoop(out);
    return;
  }
  Link* link = pop();
  if (link == nullptr) return;
  if (link == &pollLink_) {
    // The hand-off of the poll: the wait for the next one begins now.
    const Duration late = now - pollDue_;
    pollDue_ = now + timings_.pollInterval;
    out.Push(ArmPoll{pollDue_, late});
    polling_ = true;
    writingPoll_ = true;
  } else {
    auto& offer = static_cast<Offer&>(*link);
    current_ = std::move(offer.frame);
    out.Push(Settle{&offer, true});
    polling_ = isStatusPoll(current_);
    writingPoll_ = false;
  }
  if (!registered_ && !probed_) {
    probed_ = true;
    phase_ = Phase::probing;
    out.Push(ReceiveWaiting{});
    return;
  }
  write(out);
}

void Exchange::write(Actions& out) {
  phase_ = Phase::writing;
  out.Push(Write{writingPoll_ ? std::span<const uint8_t>(kStatusPollFrame)
                              : std::span<const uint8_t>(current_)});
}

// The answer wait: the close signal, the deadline, then one receive.
void Exchange::awaitAnswer(Time now, Actions& out) {
  if (closeFired_) {
    over({Outcome::sessionClosed, polling_, {}, {}, {}, {}}, now, out);
    return;
  }
  if (now >= deadline_) {
    over({Outcome::timedOut, polling_, {}, {}, {}, {}}, now, out);
    return;
  }
  phase_ = Phase::receiving;
  out.Push(ReceiveUntil{deadline_});
}

// The exchange in progress is over: a failure closes the connection; then the next frame.
void Exchange::over(ExchangeOver over, Time now, Actions& out) {
  out.Push(over);
  polling_ = false;
  phase_ = Phase::idle;
  if (over.outcome == Outcome::writeFailed) {
    closeConnection(
        over.failure == Failure::timedOut ? CloseReason::writeDeadline : CloseReason::writeFailure,
        over.error, out);
  } else if (over.outcome == Outcome::receiveFailed) {
    closeConnection(reasonOf(over.failure), over.error, out);
  }
  takeNext(now, out);
}

// The identity is the whole chunk, byte for byte, whatever it holds.
void Exchange::takeIdentity(std::span<const uint8_t> chunk, Actions& out) {
  registered_ = true;
  out.Push(Registered{chunk});
}

// Only bytes that were received are compared: a chunk of one or two bytes, even 02 or
// 02 03, is no answer. Bytes after a whole answer are dropped with the buffer.
Exchange::Outcome Exchange::reassemble(std::span<const uint8_t> chunk,
                                       std::span<const uint8_t>& answer) {
  std::span<const uint8_t> buffer = chunk;
  if (!held_.empty()) {
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    buffer = held_;
  }
  const bool isAnswer =
      buffer.size() >= 3 && std::equal(kAnswerHeader, kAnswerHeader + 3, buffer.begin());
  if (!isAnswer) {
    clearHeld();
    return Outcome::dropped;
  }
  const std::size_t length = buffer[2] + kAnswerOverhead;
  if (buffer.size() < length) {
    if (held_.empty()) held_.assign(chunk.begin(), chunk.end());
    return Outcome::incomplete;
  }
  answer = buffer.first(length);   // the usual case: in the chunk itself, no copy
  heldIsAnswer_ = !held_.empty();  // else in held_, which goes at the next step
  return Outcome::answer;
}

void Exchange::closeConnection(CloseReason reason, std::error_code error, Actions& out) {
  if (connectionClosed_) return;
  connectionClosed_ = true;
  reason_ = reason;
  registered_ = false;
  if (!heldIsAnswer_) clearHeld();
  out.Push(Closed{reason, error});
  fireClose(out);
}

// The close signal: every waiting offer is refused, in one chain; the poller ends.
void Exchange::fireClose(Actions& out) {
  if (closeFired_) return;
  closeFired_ = true;
  Link* head = nullptr;
  Link** tail = &head;
  while (Link* link = pop()) {
    if (link == &pollLink_) continue;
    *tail = link;  // popped, its own next is null: the chain ends with it
    tail = &link->next;
  }
  if (head != nullptr) out.Push(Settle{static_cast<Offer*>(head), false});
}

void Exchange::endLoop(Actions& out) {
  phase_ = Phase::ended;
  if (reason_ == CloseReason::none) reason_ = CloseReason::closeSignal;
  Frame().swap(current_);
  out.Push(LoopEnded{reason_});
}

// ---- the queue of offers ----

void Exchange::push(Link& link) {
  link.prev = last_;
  link.next = nullptr;
  (last_ != nullptr ? last_->next : first_) = &link;
  last_ = &link;
  link.queued = true;
}

Exchange::Link* Exchange::pop() {
  Link* link = first_;
  if (link != nullptr) erase(*link);
  return link;
}

void Exchange::erase(Link& link) {
  (link.prev != nullptr ? link.prev->next : first_) = link.next;
  (link.next != nullptr ? link.next->prev : last_) = link.prev;
  link.prev = link.next = nullptr;
  link.queued = false;
}

// Between exchanges nothing is kept, not even the storage: with many thousands of idle
// sessions, even a small retained buffer each adds up.
void Exchange::clearHeld() { std::vector<uint8_t>().swap(held_); }

}  // namespace ahu::server
