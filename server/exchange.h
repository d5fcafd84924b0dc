#pragma once
// The rules of a device session, without sockets, timers or Asio: a machine that takes
// what happened (a frame offered, the poll due, a write or a receive ended, the close
// signal, each with the time) and says what to do next (write a frame, receive until a
// deadline, take the identity, carry out the end of an exchange, settle an offer, arm the
// poll, close the connection, end the loop). The session (server/client.cpp) carries the
// actions out over its connection and its timers and feeds their results back.
//
// The rules:
// - One exchange at a time: a frame is written, then its answer is awaited until the
//   deadline, answerWait after the write. Offers wait in the order they came until the
//   exchange in progress is over; the loop takes the next one then.
// - The poller's poll is due when the poller starts and then pollInterval after each
//   hand-off of the poll before (ArmPoll, at the hand-off), so polls are at least that far
//   apart and later by however long each one waited for the loop.
// - The identity is the first chunk ever received, taken whole; it does not end the
//   exchange it came in (the answer is still due, by the same deadline). Before the first
//   write, bytes that already wait are taken as the identity (ReceiveWaiting), so that an
//   answer to that write cannot join them; when nothing waits, the first chunk after the
//   write is the identity.
// - Once registered, one receive per exchange. A chunk that begins 02 03 A8 and holds the
//   whole answer (173 bytes) is an answer, the rest of the chunk dropped; a shorter start
//   is held and completed by the receive of a later exchange; anything else is dropped.
// - The close signal refuses every waiting offer and every later one; the loop ends at
//   once when no exchange is in progress, else when the one in progress is over (the
//   answer to a written frame is still taken in).
// - A failed write or receive closes the connection, and so does an exception out of an
//   action (Fault); the close signal fires with it.
//
// Nothing here allocates in a poll round: a command's frame moves in with its offer, and
// only an answer that comes in pieces is held in a buffer of its own.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/tcp/clock.h"

namespace ahu::server {

using Frame = std::vector<uint8_t>;

// Why a session's connection closed, or its loop ended with the connection open.
enum class CloseReason : uint8_t {
  none,             // still open
  endOfStream,      // the terminal ended the stream
  connectionReset,  // the terminal reset the connection
  readError,        // any other receive failure
  writeFailure,     // a write failed
  writeDeadline,    // the terminal took no write within its deadline
  exception,        // the session's work ended by an exception
  notRegistered,    // no registration packet in time (Server.RegisterWithin)
  notAllowed,       // its identifier is not in the allow-list (Server.AllowIds)
  drained,          // the gateway's drain closed it
  closeSignal,      // the close signal (shutdown): the loop ended, the connection stays open
};

// "end_of_stream", "connection_reset", ...: for labels and JSON.
std::string_view CloseReasonName(CloseReason reason);

class Exchange {
 public:
  using Clock = tcp::Clock;
  using Time = Clock::time_point;
  using Duration = Clock::duration;

  struct Timings {
    Duration answerWait;    // the reply deadline after each write
    Duration pollInterval;  // from the hand-off of a poll to the next one's due time
  };

  // A place in the queue of offers; the fields are the machine's.
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;  // in a refused chain (Settle): the next refused offer
    bool queued = false;
  };
  // A producer's frame, offered to the loop. It lives with its producer until settled.
  struct Offer : Link {
    Frame frame;
  };

  // ---- what happened ----
  enum class Failure : uint8_t { none, timedOut, endOfStream, reset, other };

  struct PollDue {};  // the poll is due: the poller starts, or the wait ArmPoll set is over
  struct Offered {
    Offer* offer;
  };
  struct Withdrawn {  // a producer gives up waiting; its offer leaves the queue
    Offer* offer;
  };
  struct Written {  // failure: none, timedOut (the write's deadline) or other
    Failure failure = Failure::none;
    std::error_code error;
  };
  struct Received {  // failure timedOut: nothing by the deadline; bytes with a failure go
    std::span<const uint8_t> bytes;
    Failure failure = Failure::none;
    std::error_code error;
  };
  struct NothingWaiting {};  // the answer to ReceiveWaiting when no byte waits
  struct CloseSignal {};
  struct RegisterDue {  // the time to register is over; whether bytes wait in the connection
    bool bytesWaiting = false;
  };
  struct CloseAsked {  // the gateway closes the connection for `reason`, as an ordinary close
    CloseReason reason;
  };
  struct Fault {  // an action threw; ioSkipped: the I/O action after it was not started
    std::string_view what;
    bool ioSkipped = false;
  };
  using Input = std::variant<PollDue, Offered, Withdrawn, Written, Received, NothingWaiting,
                             CloseSignal, RegisterDue, CloseAsked, Fault>;

  // ---- what to do ----
  // The I/O actions (Write, ReceiveUntil, ReceiveWaiting) come last in a step, one at a
  // time: the next one only after the machine has been told how the last one ended.
  struct Write {  // write the whole frame; then Written
    std::span<const uint8_t> frame;
  };
  struct ReceiveUntil {  // one receive, timed out at the deadline; then Received
    Time deadline;
  };
  struct ReceiveWaiting {};  // receive what waits, if anything does; Received or NothingWaiting
  struct Registered {        // the identity arrived: announce and file the session
    std::span<const uint8_t> id;
  };
  enum class Outcome : uint8_t {
    answer,         // a whole status answer, in `answer`
    timedOut,       // no answer by the deadline
    dropped,        // the chunk is not (the start of) a status answer
    incomplete,     // the start of an answer, held for a later exchange
    sessionClosed,  // the close signal fired, or the session closed, before the answer
    writeFailed,    // the write failed (failure, error); Closed follows
    receiveFailed,  // the receive failed (failure, error); Closed follows
    fault,          // an exception ended it (what); Closed follows
  };
  struct ExchangeOver {
    Outcome outcome;
    bool poll;                        // the frame was a status poll
    std::span<const uint8_t> answer;  // answer: its 173 bytes
    Failure failure = Failure::none;  // writeFailed, receiveFailed
    std::error_code error;            // writeFailed, receiveFailed
    std::string_view what;            // fault
  };
  struct Settle {  // taken: this offer; refused: this one and every one chained after it
    Offer* offer;
    bool taken;
  };
  struct ArmPoll {  // the poll was handed over `late` after it fell due; the next is due then
    Time due;
    Duration late;
  };
  struct Closed {  // close the connection and run the close handler
    CloseReason reason;
    std::error_code error;
  };
  struct LoopEnded {  // nothing more is read or written; let go of the session
    CloseReason reason;
  };
  using Action = std::variant<Write, ReceiveUntil, ReceiveWaiting, Registered, ExchangeOver, Settle,
                              ArmPoll, Closed, LoopEnded>;

  // The actions of one step, in order. A step gives at most a handful.
  class Actions {
   public:
    static constexpr std::size_t kCapacity = 8;
    void Push(Action action);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Action& operator[](std::size_t i) const { return items_[i]; }
    const Action* begin() const { return items_.data(); }
    const Action* end() const { return items_.data() + size_; }

   private:
    std::array<Action, kCapacity> items_{};
    std::size_t size_ = 0;
  };

  explicit Exchange(Timings timings) : timings_(timings) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // One step: what happened at `now`, and what to do about it. The spans in the actions
  // stay valid until the next step (or, for bytes of the input, as long as those do).
  void Handle(const Input& input, Time now, Actions& out);

  bool IsRegistered() const { return registered_; }
  bool CloseFired() const { return closeFired_; }
  bool HasEnded() const { return phase_ == Phase::ended; }
  // Why the connection closed, or closeSignal once the loop ended with it open; none before.
  CloseReason Reason() const { return reason_; }
  // The start of an answer waiting for the rest; empty otherwise.
  std::span<const uint8_t> Held() const;

 private:
  enum class Phase : uint8_t { idle, probing, writing, receiving, ended };

  void on(PollDue, Time now, Actions& out);
  void on(const Offered& in, Time now, Actions& out);
  void on(const Withdrawn& in, Time now, Actions& out);
  void on(const Written& in, Time now, Actions& out);
  void on(const Received& in, Time now, Actions& out);
  void on(NothingWaiting, Time now, Actions& out);
  void on(CloseSignal, Time now, Actions& out);
  void on(const RegisterDue& in, Time now, Actions& out);
  void on(const CloseAsked& in, Time now, Actions& out);
  void on(const Fault& in, Time now, Actions& out);

  void takeNext(Time now, Actions& out);
  void write(Actions& out);
  void awaitAnswer(Time now, Actions& out);
  void over(ExchangeOver over, Time now, Actions& out);
  void takeIdentity(std::span<const uint8_t> chunk, Actions& out);
  Outcome reassemble(std::span<const uint8_t> chunk, std::span<const uint8_t>& answer);
  void closeConnection(CloseReason reason, std::error_code error, Actions& out);
  void fireClose(Actions& out);
  void endLoop(Actions& out);

  void push(Link& link);
  Link* pop();
  void erase(Link& link);
  void clearHeld();

  Timings timings_;
  Phase phase_ = Phase::idle;
  CloseReason reason_ = CloseReason::none;
  bool registered_ = false;
  bool probed_ = false;  // the bytes waiting before the first write were looked for
  bool closeFired_ = false;
  bool connectionClosed_ = false;
  bool polling_ = false;       // the exchange in progress answers a status poll
  bool writingPoll_ = false;   // the frame of the exchange is the poller's poll
  bool pollStarted_ = false;   // the poller has started: pollDue_ is set
  bool heldIsAnswer_ = false;  // held_ holds a joined answer, given out in the last step
  Time deadline_{};            // of the answer wait
  Time pollDue_{};             // when the poller's next poll is due
  Link* first_ = nullptr;      // offers in the order they came
  Link* last_ = nullptr;
  Link pollLink_;  // the poller's poll, when due
  Frame current_;  // the frame of an offer, while it is written
  std::vector<uint8_t> held_;
};

}  // namespace ahu::server
