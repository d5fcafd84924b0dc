// The session's rules without sockets or timers: the machine (server/exchange.h) fed with
// what happens and when, against the actions it must give, from tables of named cases.
// Each step of a case is an input at a time (since the start) and the actions expected,
// written as text: "write poll", "receive until 15s", "over answer A (poll)", "take cmd".
#include "server/exchange.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "server/status.h"

namespace ahu::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Ms = std::chrono::milliseconds;
using X = Exchange;

// Every deadline in the tables follows from these two values. The first is added to the time a
// write ended: written at 7 s gives "receive until 12s". The second is added to the time a poll is
// handed off: a poll at 10 s gives "arm poll 20s". Changing either one means changing the expected
// texts.
const X::Timings kTimings{5000ms, 10000ms};  // the production answer wait and poll interval
// Run adds this to a step's time and describe subtracts it again, so the tables count from 0 s.
// The hour keeps the start apart from a default time point: an action whose time was left unset
// would read "-3600s" and fail, where a start at zero would let it pass as "0s".
const X::Time kStart = X::Time{} + 1h;

// ---- the bytes of the cases, by name ----

// A 173-byte status answer whose register bytes count up from `seed`: 02 03 A8, 168
// bytes, two more in the CRC's place (the machine does not look at them).
Bytes Answer(uint8_t seed) {
  Bytes a{0x02, 0x03, 0xA8};
  // The cast keeps the low eight bits, so the count wraps past 255: with seed 100 the byte at i =
  // 156 is 0 and the last one, at i = 169, is 13. With seed 0 nothing wraps.
  for (int i = 0; i < 170; ++i) a.push_back(static_cast<uint8_t>(seed + i));
  return a;
}
// Copies the half-open range from `from` up to but not including `to`, so Part(kA, 0, 100) and
// Part(kA, 100, 173) are 100 and 73 bytes that join to kA without overlap. Nothing checks the
// range: the caller must keep from <= to <= b.size().
Bytes Part(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}
// Takes its first argument by value and appends to that copy, so the shared constants stay as they
// are and calls can be nested.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The bytes of the string without a terminator: Text("T1") is two bytes long.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The seeds of kA and kB are 100 apart, so the two differ in every byte after the three-byte
// header. An answer joined from parts of both can therefore not be mistaken for either of them.
const Bytes kA = Answer(0);
const Bytes kB = Answer(100);
// Its first three bytes are the header the machine holds on to as the start of an answer. If it
// were kept after an answer was cut out of a chunk, the next chunk would be appended to it and the
// following kB would not come out as "B".
const Bytes kTail{0x02, 0x03, 0xA8, 0x00, 0x09};  // looks like the start of another answer
// The same frame serves for the machine's own poll and for an offer by a producer. The tables mark
// both exchanges "(poll)", so the mark follows the frame and not who asked for it.
const Bytes kPoll(kStatusPollFrame.begin(), kStatusPollFrame.end());
const Bytes kSetTemp{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44};
// Its second byte is not that of a status answer, so it is dropped when nothing is held. Behind a
// held start the same bytes are appended unchecked. It has no entry in Names(), so it shows up as
// hex in the expected texts.
const Bytes kWriteEcho{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0xE1, 0xFA};
const Bytes kException{0x02, 0x83, 0x02, 0xC0, 0xF1};

// How an action names the bytes it carries: a name of this table, else the text itself
// when it is printable, else hex.
const std::vector<std::pair<std::string, Bytes>>& Names() {
  // The table is built on the first call and then shared. The first match wins. Giving a name to
  // bytes that have none changes the text of every action that carries them: a name for kWriteEcho
  // would break the case that expects "write hex:0210000E0001E1FA".
  static const std::vector<std::pair<std::string, Bytes>> names = {
      {"poll", kPoll},
      {"setTemp", kSetTemp},
      {"A", kA},
      {"B", kB},
      {"A[0,100)+B[0,73)", Join(Part(kA, 0, 100), Part(kB, 0, 73))},
      {"T1+A", Join(Text("T1"), kA)},
  };
  return names;
}

std::string NameOf(std::span<const uint8_t> bytes) {
  for (const auto& [name, b] : Names()) {
    // The form of std::equal with four iterators compares the lengths too, so the first 100 bytes
    // of kA are not reported as "A", nor is kA with a tail behind it.
    if (std::equal(bytes.begin(), bytes.end(), b.begin(), b.end())) return name;
  }
  // This has to come before the printable test: all_of is true for an empty range, and an empty
  // frame would then be named by an empty string. The text also stands for "no bytes held" at the
  // end of a case.
  if (bytes.empty()) return "(nothing)";
  // A blank counts as unprintable, because blanks separate the words of an action's text. One byte
  // outside the range turns the whole into hex: 'A', '\n', 'b', 0x01, '\\' becomes
  // "hex:410A62015C".
  const bool printable =
      std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c > 0x20 && c < 0x7F; });
  if (printable) return std::string(bytes.begin(), bytes.end());
  std::string hex = "hex:";
  // Two digits for each byte, with a leading zero, keep the byte borders readable: 0x0A is "0A"
  // and not "A".
  for (const uint8_t b : bytes) hex += fmt::format("{:02X}", b);
  return hex;
}

// A time since the start, or a duration: "10s", "12.5s".
std::string Seconds(X::Duration d) {
  // The cast cuts off anything below a millisecond, so a difference that small does not show in
  // the texts and no case can test for it.
  const auto ms = std::chrono::duration_cast<Ms>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  // The g format leaves out trailing zeros, so 12500 ms reads "12.5s". Whole seconds have returned
  // above as plain integers, which keeps large ones out of exponent notation.
  return fmt::format("{:g}s", static_cast<double>(ms) / 1000);
}

const char* OutcomeName(X::Outcome o) {
  // There is no default label, so a compiler that checks switches can report an outcome added
  // without a name. The "?" after the switch is reached by a value that has no label here. The
  // texts returned are part of the expected strings, so rewording one breaks its cases.
  switch (o) {
    case X::Outcome::answer:
      return "answer";
    case X::Outcome::timedOut:
      return "timed out";
    case X::Outcome::dropped:
      return "dropped";
    case X::Outcome::incomplete:
      return "incomplete";
    case X::Outcome::sessionClosed:
      return "session closed";
    case X::Outcome::writeFailed:
      return "write failed";
    case X::Outcome::receiveFailed:
      return "receive failed";
    case X::Outcome::fault:
      return "fault";
  }
  return "?";
}

const char* FailureName(X::Failure f) {
  // The text for `none` does not reach the tables, since describe leaves out a failure of that
  // kind. The others follow the outcome, as in "write failed timed out".
  switch (f) {
    case X::Failure::none:
      return "none";
    case X::Failure::timedOut:
      return "timed out";
    case X::Failure::endOfStream:
      return "end of stream";
    case X::Failure::reset:
      return "reset";
    case X::Failure::other:
      return "other";
  }
  return "?";
}

// ---- what happens ----

struct In {
  // Finer than the machine's own inputs: the three written kinds all become X::Written, and chunk,
  // timedOut, endOfStream, reset and readError all become X::Received with a different failure. A
  // new kind needs a builder below and a label in Runner::input.
  enum class Kind {
    pollDue,
    offer,
    withdraw,
    written,
    writeFailed,
    writeTimedOut,
    chunk,
    timedOut,
    endOfStream,
    reset,
    readError,
    nothingWaiting,
    closeSignal,
    registerDue,
    registerDueWithBytesWaiting,
    closeAsked,
    fault,
    faultBeforeTheWrite,
  } kind;
  // The key under which the Runner keeps the offer for the whole case, and the name that "take"
  // and "refuse" print. A withdrawal has to use a name offered earlier in the same case.
  std::string offer;  // offer, withdraw: the offer's name
  Bytes bytes;        // offer: its frame; chunk, endOfStream: what came
};

// The builders fill In by position: kind, offer name, bytes. A field the kind does not use stays
// empty, so a new field in the middle of In would shift the values of all of them.
In PollDue() { return {In::Kind::pollDue, {}, {}}; }
// An empty frame is an offer like any other: the tables expect it to be taken, written as
// "(nothing)" and its answer waited for until the deadline.
In Offer(std::string name, Bytes frame) { return {In::Kind::offer, std::move(name), frame}; }
In Withdraw(std::string name) { return {In::Kind::withdraw, std::move(name), {}}; }
In Written() { return {In::Kind::written, {}, {}}; }
In WriteFailed() { return {In::Kind::writeFailed, {}, {}}; }
In WriteTimedOut() { return {In::Kind::writeTimedOut, {}, {}}; }
In Chunk(Bytes bytes) { return {In::Kind::chunk, {}, std::move(bytes)}; }
In TimedOut() { return {In::Kind::timedOut, {}, {}}; }
// The argument is what was read together with the end of the stream. Even a whole answer there is
// expected to be dropped: the exchange is over with "receive failed end of stream" and not with
// "answer".
In EndOfStream(Bytes before = {}) { return {In::Kind::endOfStream, {}, std::move(before)}; }
In Reset() { return {In::Kind::reset, {}, {}}; }
In ReadError() { return {In::Kind::readError, {}, {}}; }
In NothingWaiting() { return {In::Kind::nothingWaiting, {}, {}}; }
In CloseSignal() { return {In::Kind::closeSignal, {}, {}}; }
In RegisterDue() { return {In::Kind::registerDue, {}, {}}; }
In RegisterDueWithBytesWaiting() { return {In::Kind::registerDueWithBytesWaiting, {}, {}}; }
In CloseAsked() { return {In::Kind::closeAsked, {}, {}}; }
In Fault() { return {In::Kind::fault, {}, {}}; }
In FaultBeforeTheWrite() { return {In::Kind::faultBeforeTheWrite, {}, {}}; }

struct Step {
  // An absolute time, not the distance from the step before. Steps may share a time, and then
  // their order in the list is what counts: at 0 s the poll, the packet and the end of the write
  // arrive one after another.
  Ms at;  // since the start
  In in;
  // The full list of actions in their order. An empty list is a demand too: the input must cause
  // nothing, as when a poll falls due while an exchange is still running.
  std::vector<std::string> expect;
};
using Steps = std::vector<Step>;

// Joins the lists without shifting any times, so the second part must already be timed to follow
// the first: Then(RegisteredIdle(), Poll(1)) runs from 0 s to 10 s. Calls are nested to chain more
// than two parts.
Steps Then(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The common start: the terminal's packet "T1" waits, the first poll goes out at 0 s and
// its answer comes at once. The loop is then idle, the next poll due at 10 s.
Steps RegisteredIdle() {
  // The next poll is armed before the waiting bytes are read, so its 10 s count from the poll
  // falling due and not from the write or the answer. A case that starts here need not deal with
  // the look for a waiting packet: it happens before the first write and is not repeated at later
  // polls.
  return {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
          {0ms, Chunk(Text("T1")), {"registered T1", "write poll"}},
          {0ms, Written(), {"receive until 5s"}},
          {0ms, Chunk(kA), {"over answer A (poll)"}}};
}

// The poller's n-th poll, on time at n * 10 s, written at once.
Steps Poll(int n) {
  // Poll(1) falls due at 10 s, arms the next for 20 s and waits for its answer until 15 s. It fits
  // only where no exchange is running and the loop has not ended; otherwise the machine gives no
  // action when the poll falls due and the expected texts do not match.
  const Ms at = n * 10000ms;
  return {{at, PollDue(), {"arm poll " + Seconds(at + 10s) + " late 0s", "write poll"}},
          {at, Written(), {"receive until " + Seconds(at + 5s)}}};
}

// The last three fields are the machine's state after the last step. Their defaults fit a
// registered session that goes on with nothing held, so a case spells them out when it ends in
// another state. They are filled by position, which is why a case that only differs in the reason
// still gives the two before it.
struct Case {
  std::string name;
  Steps steps;
  Bytes heldAfter = {};
  // Closing the connection forgets the registration, so those cases say false. The close signal
  // alone ends the loop without a "closed" action and leaves a registered session registered.
  bool registeredAfter = true;
  CloseReason reasonAfter = CloseReason::none;
};

// GoogleTest finds this function by the type of its argument and prints a failing case by its
// name. Without it the parameter would be shown as a dump of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---- running a case ----

class Runner {
 public:
  // Feeds one input to the machine and turns the actions into text before the next step runs. That
  // order matters: the next chunk overwrites bytes_, and a later step may change the links between
  // the offers that describe follows.
  std::vector<std::string> Run(const In& in, Ms at) {
    // A new list for each step, so the text compared holds what this input caused and nothing left
    // from the step before.
    X::Actions actions;
    machine.Handle(input(in), kStart + at, actions);
    std::vector<std::string> out;
    for (const X::Action& a : actions) out.push_back(describe(a));
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the machine, which is handed plain pointers to
  // these offers, goes first. The offers stay here after they are taken, refused or withdrawn, so
  // that offerName can still find them by address.
  std::map<std::string, std::unique_ptr<X::Offer>> offers_;  // before the machine

 public:
  // A public member between private ones, because its place after offers_ decides the order of
  // destruction. The test reads the final state from it directly.
  X machine{kTimings};

 private:
  X::Input input(const In& in) {
    switch (in.kind) {
      case In::Kind::pollDue:
        return X::PollDue{};
      case In::Kind::offer: {
        // Using a name a second time in one case replaces the earlier Offer and frees it, so the
        // machine must be done with the first one by then. The cases avoid this by giving each
        // offer its own name.
        auto& offer = offers_[in.offer];
        offer = std::make_unique<X::Offer>();
        offer->frame = in.bytes;
        return X::Offered{offer.get()};
      }
      case In::Kind::withdraw:
        // The lookup throws std::out_of_range for a name that was not offered, so a misspelt case
        // fails here instead of adding an empty entry, as the index operator would.
        return X::Withdrawn{offers_.at(in.offer).get()};
      case In::Kind::written:
        return X::Written{};
      case In::Kind::writeFailed:
        // The kind of failure picks the reason for closing: `other` leads to "closed
        // write_failure", while the timed-out write below leads to "closed write_deadline".
        return X::Written{X::Failure::other, std::make_error_code(std::errc::broken_pipe)};
      case In::Kind::writeTimedOut:
        return X::Written{X::Failure::timedOut, std::make_error_code(std::errc::timed_out)};
      case In::Kind::chunk:
        // Kept in a member because the input is used after this function has returned: Run first
        // hands it to the machine and then describes actions that may refer to the same bytes.
        bytes_ = in.bytes;
        return X::Received{bytes_, X::Failure::none, {}};
      case In::Kind::timedOut:
        // Unlike a write that times out, this does not close the session. The exchange ends as
        // "over timed out", a start of an answer already held is kept, and the next poll goes out
        // as usual.
        return X::Received{{}, X::Failure::timedOut, {}};
      case In::Kind::endOfStream:
        bytes_ = in.bytes;
        return X::Received{bytes_, X::Failure::endOfStream, {}};
      case In::Kind::reset:
        return X::Received{
            {}, X::Failure::reset, std::make_error_code(std::errc::connection_reset)};
      case In::Kind::readError:
        return X::Received{{}, X::Failure::other, std::make_error_code(std::errc::io_error)};
      case In::Kind::nothingWaiting:
        return X::NothingWaiting{};
      case In::Kind::closeSignal:
        return X::CloseSignal{};
      case In::Kind::registerDue:
        // The flag says whether bytes are waiting unread. With false an unregistered session is
        // closed as not_registered; with true it is left alone, and the bytes are taken as the
        // identity at the first poll.
        return X::RegisterDue{false};
      case In::Kind::registerDueWithBytesWaiting:
        return X::RegisterDue{true};
      case In::Kind::closeAsked:
        return X::CloseAsked{CloseReason::drained};
      case In::Kind::fault:
        // The flag says whether the fault struck before the write went out. With false a running
        // exchange is reported as "over fault boom"; with true, as below, the session closes
        // without an "over", since no exchange had begun.
        return X::Fault{"boom", false};
      case In::Kind::faultBeforeTheWrite:
        return X::Fault{"boom", true};
    }
    // All kinds have returned by now. The return is there for a value outside the enumeration, so
    // that the function does not end without a result.
    return X::PollDue{};
  }

  std::string offerName(const X::Offer* offer) const {
    // Compares addresses, not frames, because two offers may carry the same bytes, as "one" and
    // "two" do in the close signal cases. An unknown pointer gives "?", which matches no expected
    // text.
    for (const auto& [name, o] : offers_)
      if (o.get() == offer) return name;
    return "?";
  }

  std::string describe(const X::Action& action) const {
    // One text for each action, by the type it holds. A type that is not handled ends in "?" at
    // the bottom, so an action added to the machine shows up as a failed comparison and is not
    // passed over.
    if (const auto* a = std::get_if<X::Write>(&action)) return "write " + NameOf(a->frame);
    if (const auto* a = std::get_if<X::ReceiveUntil>(&action))
      return "receive until " + Seconds(a->deadline - kStart);
    if (std::holds_alternative<X::ReceiveWaiting>(action)) return "receive waiting";
    if (const auto* a = std::get_if<X::Registered>(&action)) return "registered " + NameOf(a->id);
    if (const auto* a = std::get_if<X::ExchangeOver>(&action)) {
      // The parts are added in a fixed order: outcome, answer, failure, message, poll mark. A
      // poll's exchange that ends with the stream gives "over receive failed end of stream
      // (poll)"; a command's late answer gives "over timed out" with nothing behind it.
      std::string s = std::string("over ") + OutcomeName(a->outcome);
      if (a->outcome == X::Outcome::answer) s += " " + NameOf(a->answer);
      if (a->failure != X::Failure::none) s += std::string(" ") + FailureName(a->failure);
      if (a->outcome == X::Outcome::fault) s += " " + std::string(a->what);
      if (a->poll) s += " (poll)";
      return s;
    }
    if (const auto* a = std::get_if<X::Settle>(&action)) {
      // A taken offer stands alone, so its link is not followed. A refusal carries the head of a
      // chain of offers and names them all in one action.
      if (a->taken) return "take " + offerName(a->offer);
      std::string s = "refuse";
      // Walks the chain in the order the offers were queued: "one" linked to "two" gives "refuse
      // one two". The cast down to Offer is unchecked and relies on every link being part of an
      // Offer.
      for (const X::Link* o = a->offer; o != nullptr; o = o->next)
        s += " " + offerName(static_cast<const X::Offer*>(o));
      return s;
    }
    // The due time is counted from the moment the poll is handed off, and `late` is how long it
    // had to wait. A poll due at 10 s but held up by an exchange until 12 s gives "arm poll 22s
    // late 2s".
    if (const auto* a = std::get_if<X::ArmPoll>(&action))
      return "arm poll " + Seconds(a->due - kStart) + " late " + Seconds(a->late);
    // Closed and LoopEnded are separate actions. A failure gives both, with the same reason and
    // any refusal of waiting offers in between; the close signal gives only the end of the loop.
    if (const auto* a = std::get_if<X::Closed>(&action))
      return "closed " + std::string(CloseReasonName(a->reason));
    if (const auto* a = std::get_if<X::LoopEnded>(&action))
      return "loop ended " + std::string(CloseReasonName(a->reason));
    return "?";
  }

  Bytes bytes_;  // the chunk of the step, alive for the step's actions
};

// Has no members of its own; it ties the one test body to the Case parameter. The suites below
// differ just in their tables, and a new case needs no new test function.
class ExchangeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeTest, GivesTheActionsOfTheTable) {
  const Case& c = GetParam();
  // A new machine and an empty set of offers for each case, so the cases do not depend on one
  // another or on the order they run in.
  Runner runner;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    // Adds the step's index and time to a failure message. The index counts from the first step of
    // the joined list, so after RegisteredIdle, which has four steps, the case's own steps start
    // at 4.
    SCOPED_TRACE("step " + std::to_string(i) + " at " + Seconds(s.at));
    // Compares number, order and text of the actions. A mismatch does not stop the loop, and since
    // the machine carries its state on, later steps may fail as a result: start with the first one
    // reported.
    EXPECT_EQ(runner.Run(s.in, s.at), s.expect);
  }
  const auto held = runner.machine.Held();
  // Both sides go through NameOf, so a mismatch is shown as names or hex. It catches bytes that no
  // action reveals, such as the start of an answer that must survive a timeout or be gone after a
  // close.
  EXPECT_EQ(NameOf(held), NameOf(c.heldAfter));
  EXPECT_EQ(runner.machine.IsRegistered(), c.registeredAfter);
  // The reason is checked apart from the actions because it must also stay put: after an end of
  // stream, a later fault and close signal give no action and must not replace the first reason.
  EXPECT_EQ(CloseReasonName(runner.machine.Reason()), CloseReasonName(c.reasonAfter));
}

// ---- the cases ----

// The first poll, the identity and the answer wait.
INSTANTIATE_TEST_SUITE_P(
    Registration, ExchangeTest,
    ::testing::Values(
        Case{"WaitingPacketIsTakenBeforeTheFirstWrite",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, Chunk(Text("T1")), {"registered T1", "write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {1ms, Chunk(kA), {"over answer A (poll)"}},  // alone, however late the read
              {10s, PollDue(), {"arm poll 20s late 0s", "write poll"}}}},  // looked for once
        Case{"WithNothingWaitingThePacketIsTheFirstChunkAfterTheWrite",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {1s, Chunk(Text("T1")), {"registered T1", "receive until 5s"}},
              {2s, Chunk(kA), {"over answer A (poll)"}}}},
        Case{"WhatWaitsTogetherIsTakenWhole",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, Chunk(Join(Text("T1"), kA)), {"registered T1+A", "write poll"}}}},
        Case{"FirstChunkIsTheIdentityByteForByte",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {0ms,
               Chunk(Bytes{'A', '\n', 'b', 0x01, '\\'}),
               {"registered hex:410A62015C", "receive until 5s"}}}},
        Case{"AnAnswerBeforeAnyPacketIsTakenAsTheIdentity",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {1s, Chunk(kA), {"registered A", "receive until 5s"}},
              {2s, Chunk(kB), {"over answer B (poll)"}}}},
        Case{"TheIdentityDoesNotExtendTheDeadline",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {3s, Chunk(Text("T9")), {"registered T9", "receive until 5s"}},
              {5s, TimedOut(), {"over timed out (poll)"}}}},
        Case{"AnIdentityAtTheDeadlineEndsTheExchange",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {5s, Chunk(Text("T9")), {"registered T9", "over timed out (poll)"}}}},
        Case{"SilentTerminalTimesOutEveryPollUnregistered",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {5s, TimedOut(), {"over timed out (poll)"}},
              {10s, PollDue(), {"arm poll 20s late 0s", "write poll"}},
              {10s, Written(), {"receive until 15s"}},
              {15s, TimedOut(), {"over timed out (poll)"}}},
             {},
             false}),
    [](const auto& info) { return info.param.name; });

// One exchange at a time, the deadlines, the poll and the offers.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, ExchangeTest,
    ::testing::Values(
        Case{"EachWriteSetsItsOwnDeadline",
             Then(RegisteredIdle(),
                  {{7s, Offer("cmd", kSetTemp), {"take cmd", "write setTemp"}},
                   {7s, Written(), {"receive until 12s"}},
                   {10s, PollDue(), {}},
                   {12s, TimedOut(), {"over timed out", "arm poll 22s late 2s", "write poll"}}})},
        Case{"OffersWaitForTheExchangeAndAreTakenInTurn",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, Offer("cmd", kSetTemp), {}},
                   {12s, Offer("statusPoll", kPoll), {}},
                   {13s, Chunk(kA), {"over answer A (poll)", "take cmd", "write setTemp"}},
                   {13s, Written(), {"receive until 18s"}},
                   {14s, Chunk(kWriteEcho), {"over dropped", "take statusPoll", "write poll"}},
                   {14s, Written(), {"receive until 19s"}},
                   {15s, Chunk(kB), {"over answer B (poll)"}}})},
        Case{"AProducerThatGivesUpIsLeftOut",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, Offer("first", kSetTemp), {}},
                   {11s, Offer("second", kWriteEcho), {}},
                   {12s, Withdraw("first"), {}},
                   {13s,
                    Chunk(kA),
                    {"over answer A (poll)", "take second", "write hex:0210000E0001E1FA"}}})},
        Case{"PollDueDuringAnExchangeIsLateByWhatIsLeftOfIt",
             Then(RegisteredIdle(),
                  {{9s, Offer("cmd", kSetTemp), {"take cmd", "write setTemp"}},
                   {9s, Written(), {"receive until 14s"}},
                   {10s, PollDue(), {}},
                   {13s, Chunk(kWriteEcho), {"over dropped", "arm poll 23s late 3s", "write poll"}},
                   {13s, Written(), {"receive until 18s"}}})},
        Case{"PollsAreTheIntervalApartFromEachHandOff",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(kA), {"over answer A (poll)"}}}),
                  Poll(2))},
        Case{"ZeroByteFrameIsWrittenAndItsAnswerWaitedFor",
             Then(RegisteredIdle(), {{1s, Offer("empty", {}), {"take empty", "write (nothing)"}},
                                     {1s, Written(), {"receive until 6s"}},
                                     {6s, TimedOut(), {"over timed out"}}})},
        Case{"TimeoutKeepsTheSessionGoing",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{15s, TimedOut(), {"over timed out (poll)"}}}),
                  Poll(2))}),
    [](const auto& info) { return info.param.name; });

// The status answer: whole, cut, held across exchanges, dropped.
INSTANTIATE_TEST_SUITE_P(
    Reassembly, ExchangeTest,
    ::testing::Values(
        Case{"OversizedChunkIsCutAndTheRestDropped",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(Join(kA, kTail)), {"over answer A (poll)"}}}),
                  Then(Poll(2), {{21s, Chunk(kB), {"over answer B (poll)"}}}))},
        Case{"AnswersOneAfterAnotherInOneChunkGiveOnlyTheFirst",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, Chunk(Join(kA, kB)), {"over answer A (poll)"}}})},
        Case{"AnswerInTwoChunksIsCompletedAfterTheNextWrite",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(Part(kA, 0, 100)), {"over incomplete (poll)"}}}),
                  Then(Poll(2), {{21s, Chunk(Part(kA, 100, 173)), {"over answer A (poll)"}}}))},
        Case{"AnswerInThreeChunksIsJoined",
             Then(Then(Then(Then(RegisteredIdle(), Poll(1)),
                            {{11s, Chunk(Part(kA, 0, 3)), {"over incomplete (poll)"}}}),
                       Then(Poll(2), {{21s, Chunk(Part(kA, 3, 120)), {"over incomplete (poll)"}}})),
                  Then(Poll(3), {{31s, Chunk(Part(kA, 120, 173)), {"over answer A (poll)"}}}))},
        Case{"JoinedBytesBeyondTheAnswerAreDropped",
             Then(Then(Then(Then(RegisteredIdle(), Poll(1)),
                            {{11s, Chunk(Part(kA, 0, 100)), {"over incomplete (poll)"}}}),
                       Then(Poll(2), {{21s,
                                       Chunk(Join(Part(kA, 100, 173), kTail)),
                                       {"over answer A (poll)"}}})),
                  Then(Poll(3), {{31s, Chunk(kB), {"over answer B (poll)"}}}))},
        Case{"HeldStartIsKeptWhenTheWaitTimesOut",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(Part(kA, 0, 100)), {"over incomplete (poll)"}}}),
                  Then(Poll(2), {{25s, TimedOut(), {"over timed out (poll)"}}})),
             Part(kA, 0, 100)},
        Case{"ChunkAfterAHeldStartIsAppendedUnchecked",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(Part(kA, 0, 100)), {"over incomplete (poll)"}}}),
                  Then(Poll(2), {{21s, Chunk(kWriteEcho), {"over incomplete (poll)"}}})),
             Join(Part(kA, 0, 100), kWriteEcho)},
        Case{"AnswerAfterAHeldStartCompletesIt",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(Part(kA, 0, 100)), {"over incomplete (poll)"}}}),
                  Then(Poll(2), {{21s, Chunk(kB), {"over answer A[0,100)+B[0,73) (poll)"}}}))},
        Case{"OneByteIsDropped", Then(Then(RegisteredIdle(), Poll(1)),
                                      {{11s, Chunk({0x02}), {"over dropped (poll)"}}})},
        Case{"TwoBytesAreDropped", Then(Then(RegisteredIdle(), Poll(1)),
                                        {{11s, Chunk({0x02, 0x03}), {"over dropped (poll)"}}})},
        Case{"WriteEchoIsDropped", Then(Then(RegisteredIdle(), Poll(1)),
                                        {{11s, Chunk(kWriteEcho), {"over dropped (poll)"}}})},
        Case{"ExceptionAnswerIsDropped", Then(Then(RegisteredIdle(), Poll(1)),
                                              {{11s, Chunk(kException), {"over dropped (poll)"}}})},
        Case{"OtherByteCountIsDropped", Then(Then(RegisteredIdle(), Poll(1)),
                                             {{11s,
                                               Chunk(Join({0x02, 0x03, 0xA6}, Part(kA, 3, 171))),
                                               {"over dropped (poll)"}}})},
        Case{"OtherSlaveIsDropped",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, Chunk(Join({0x01}, Part(kA, 1, 173))), {"over dropped (poll)"}}})},
        Case{"AnswerAfterADroppedChunkCounts",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk({0x02, 0x03}), {"over dropped (poll)"}}}),
                  Then(Poll(2), {{21s, Chunk(kA), {"over answer A (poll)"}}}))}),
    [](const auto& info) { return info.param.name; });

// The close signal: offers refused, the loop's end at once or after the exchange.
INSTANTIATE_TEST_SUITE_P(
    CloseSignal, ExchangeTest,
    ::testing::Values(
        Case{"WhileWaitingForAFrameTheLoopEndsAtOnce",
             Then(RegisteredIdle(), {{1s, CloseSignal(), {"loop ended close_signal"}},
                                     {10s, PollDue(), {}},
                                     {11s, Offer("late", kSetTemp), {"refuse late"}},
                                     {12s, CloseSignal(), {}}}),
             {},
             true,
             CloseReason::closeSignal},
        Case{"DuringAnExchangeTheWaitingAreRefusedAndTheAnswerTakenIn",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, Offer("one", kSetTemp), {}},
                   {11s, Offer("two", kSetTemp), {}},
                   {12s, CloseSignal(), {"refuse one two"}},
                   {13s, Chunk(kA), {"over answer A (poll)", "loop ended close_signal"}}}),
             {},
             true,
             CloseReason::closeSignal},
        Case{"DuringAnExchangeTheLoopEndsAtTheDeadline",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, CloseSignal(), {}},
                   {15s, TimedOut(), {"over timed out (poll)", "loop ended close_signal"}}}),
             {},
             true,
             CloseReason::closeSignal},
        Case{"DuringTheWriteTheAnswerIsNotAwaited",
             Then(RegisteredIdle(),
                  {{1s, Offer("cmd", kSetTemp), {"take cmd", "write setTemp"}},
                   {1s, CloseSignal(), {}},
                   {2s, Written(), {"over session closed", "loop ended close_signal"}}}),
             {},
             true,
             CloseReason::closeSignal},
        Case{"AnIdentityAfterTheSignalIsStillTaken",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {1s, CloseSignal(), {}},
              {2s,
               Chunk(Text("T1")),
               {"registered T1", "over session closed (poll)", "loop ended close_signal"}}},
             {},
             true,
             CloseReason::closeSignal}),
    [](const auto& info) { return info.param.name; });

// Failures close the connection, once, with their reason.
INSTANTIATE_TEST_SUITE_P(
    Failures, ExchangeTest,
    ::testing::Values(
        Case{"WriteFailureClosesAndRefusesTheWaiting",
             Then(RegisteredIdle(), {{10s, PollDue(), {"arm poll 20s late 0s", "write poll"}},
                                     {10s, Offer("cmd", kSetTemp), {}},
                                     {10s,
                                      WriteFailed(),
                                      {"over write failed other (poll)", "closed write_failure",
                                       "refuse cmd", "loop ended write_failure"}},
                                     {20s, PollDue(), {}},
                                     {21s, Offer("late", kSetTemp), {"refuse late"}}}),
             {},
             false,
             CloseReason::writeFailure},
        Case{
            "WriteThatMissesItsDeadlineIsAWriteDeadline",
            Then(RegisteredIdle(), {{1s, Offer("flood", kSetTemp), {"take flood", "write setTemp"}},
                                    {6s,
                                     WriteTimedOut(),
                                     {"over write failed timed out", "closed write_deadline",
                                      "loop ended write_deadline"}}}),
            {},
            false,
            CloseReason::writeDeadline},
        Case{"EndOfStreamCloses",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s,
                    EndOfStream(),
                    {"over receive failed end of stream (poll)", "closed end_of_stream",
                     "loop ended end_of_stream"}}}),
             {},
             false,
             CloseReason::endOfStream},
        Case{"BytesThatCameWithTheEndAreDropped",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s,
                    EndOfStream(kA),
                    {"over receive failed end of stream (poll)", "closed end_of_stream",
                     "loop ended end_of_stream"}}}),
             {},
             false,
             CloseReason::endOfStream},
        Case{"ResetIsAConnectionReset",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s,
                    Reset(),
                    {"over receive failed reset (poll)", "closed connection_reset",
                     "loop ended connection_reset"}}}),
             {},
             false,
             CloseReason::connectionReset},
        Case{"OtherReceiveFailureIsAReadError",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s,
                    ReadError(),
                    {"over receive failed other (poll)", "closed read_error",
                     "loop ended read_error"}}}),
             {},
             false,
             CloseReason::readError},
        Case{"FailureAfterTheCloseSignalStillClosesOnce",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s, CloseSignal(), {}},
                   {12s,
                    EndOfStream(),
                    {"over receive failed end of stream (poll)", "closed end_of_stream",
                     "loop ended end_of_stream"}},
                   {13s, Fault(), {}},
                   {14s, CloseSignal(), {}}}),
             {},
             false,
             CloseReason::endOfStream},
        Case{"UnregisteredSessionClosesLikeAnyOther",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {0ms,
               EndOfStream(),
               {"over receive failed end of stream (poll)", "closed end_of_stream",
                "loop ended end_of_stream"}}},
             {},
             false,
             CloseReason::endOfStream},
        Case{"CloseForgetsTheRegistrationAndTheHeldBytes",
             Then(Then(Then(RegisteredIdle(), Poll(1)),
                       {{11s, Chunk(Part(kA, 0, 100)), {"over incomplete (poll)"}}}),
                  Then(Poll(2), {{21s,
                                  Reset(),
                                  {"over receive failed reset (poll)", "closed connection_reset",
                                   "loop ended connection_reset"}}})),
             {},
             false,
             CloseReason::connectionReset}),
    [](const auto& info) { return info.param.name; });

// The gateway closes the session (a drain, an identifier no longer allowed): whatever the
// loop is doing, the exchange ends, the connection closes with the reason given (the close
// handler runs) and the loop ends; offers waiting are refused.
INSTANTIATE_TEST_SUITE_P(
    ClosedByTheGateway, ExchangeTest,
    ::testing::Values(
        Case{"WhileIdle",
             Then(RegisteredIdle(), {{1s, CloseAsked(), {"closed drained", "loop ended drained"}},
                                     {2s, Offer("late", kSetTemp), {"refuse late"}},
                                     {10s, PollDue(), {}}}),
             {},
             false,
             CloseReason::drained},
        Case{
            "WhileWaitingForAnAnswer",
            Then(Then(RegisteredIdle(), Poll(1)), {{11s, Offer("cmd", kSetTemp), {}},
                                                   {12s,
                                                    CloseAsked(),
                                                    {"over session closed (poll)", "closed drained",
                                                     "refuse cmd", "loop ended drained"}},
                                                   {15s, TimedOut(), {}}}),
            {},
            false,
            CloseReason::drained},
        Case{"WhileAFrameIsWrittenTheWriteEndsIntoTheEndedLoop",
             Then(RegisteredIdle(),
                  {{1s, Offer("cmd", kSetTemp), {"take cmd", "write setTemp"}},
                   {2s,
                    CloseAsked(),
                    {"over session closed", "closed drained", "loop ended drained"}},
                   {3s, WriteFailed(), {}}}),
             {},
             false,
             CloseReason::drained},
        Case{"BeforeTheIdentityCameItIsNeverAnnounced",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {1s,
               CloseAsked(),
               {"over session closed (poll)", "closed drained", "loop ended drained"}},
              {2s, Chunk(Text("T1")), {}}},
             {},
             false,
             CloseReason::drained},
        Case{"OnceOnlyAndNotAfterTheCloseSignal",
             Then(RegisteredIdle(),
                  {{1s, CloseSignal(), {"loop ended close_signal"}}, {2s, CloseAsked(), {}}}),
             {},
             true,
             CloseReason::closeSignal}),
    [](const auto& info) { return info.param.name; });

// An exception out of an action: the session closes; the exchange it broke counts.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, ExchangeTest,
    ::testing::Values(
        Case{"DuringAnExchangeItEndsIt",
             Then(Then(RegisteredIdle(), Poll(1)),
                  {{11s,
                    Fault(),
                    {"over fault boom (poll)", "closed exception", "loop ended exception"}}}),
             {},
             false,
             CloseReason::exception},
        Case{"BeforeTheWriteWentOutNoExchangeBegan",
             Then(RegisteredIdle(),
                  {{1s, Offer("cmd", kSetTemp), {"take cmd", "write setTemp"}},
                   {1s, FaultBeforeTheWrite(), {"closed exception", "loop ended exception"}}}),
             {},
             false,
             CloseReason::exception},
        Case{"WhileIdleItCloses",
             Then(RegisteredIdle(), {{1s, Fault(), {"closed exception", "loop ended exception"}},
                                     {2s, Offer("late", kSetTemp), {"refuse late"}}}),
             {},
             false,
             CloseReason::exception}),
    [](const auto& info) { return info.param.name; });

// Server.RegisterWithin: a session with no registration packet by then is closed, never
// announced; bytes waiting in the connection count as the packet having arrived.
INSTANTIATE_TEST_SUITE_P(
    RegisterWithin, ExchangeTest,
    ::testing::Values(
        Case{"NothingByTheTimeClosesBeforeAnyWrite",
             {{5s, RegisterDue(), {"closed not_registered", "loop ended not_registered"}},
              {10s, PollDue(), {}},
              {11s, Offer("cmd", kSetTemp), {"refuse cmd"}}},
             {},
             false,
             CloseReason::notRegistered},
        Case{"BytesWaitingHaveArrivedAndAreTakenAtTheFirstPoll",
             {{5s, RegisterDueWithBytesWaiting(), {}},
              {10s, PollDue(), {"arm poll 20s late 0s", "receive waiting"}},
              {10s, Chunk(Text("T1")), {"registered T1", "write poll"}}}},
        Case{"AfterTheFirstWriteTheExchangeWaitingForTheIdentityEnds",
             {{0ms, PollDue(), {"arm poll 10s late 0s", "receive waiting"}},
              {0ms, NothingWaiting(), {"write poll"}},
              {0ms, Written(), {"receive until 5s"}},
              {3s,
               RegisterDue(),
               {"over session closed (poll)", "closed not_registered",
                "loop ended not_registered"}}},
             {},
             false,
             CloseReason::notRegistered},
        Case{
            "ARegisteredSessionIsLeftAlone",
            Then(RegisteredIdle(), {{5s, RegisterDue(), {}},
                                    Step{10s, PollDue(), {"arm poll 20s late 0s", "write poll"}}})},
        Case{"AClosedSessionIsLeftAlone",
             {{1s, CloseSignal(), {"loop ended close_signal"}}, {5s, RegisterDue(), {}}},
             {},
             false,
             CloseReason::closeSignal}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ahu::server
