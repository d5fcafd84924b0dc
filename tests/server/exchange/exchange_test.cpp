// The session's exchange rules without sockets: the identity, the answer wait's
// deadline and the reassembly of the status answer, from one table of cases.
#include "server/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ahu::server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Step = Exchange::Step;

// Each Begin in this file sets its deadline this far past the write. The table spells its edges
// out as numbers (4999ms against 5000ms, 11999ms against 12000ms after a write at 7000ms), so a
// change here means changing those cases too.
constexpr auto kAnswerWait = 5000ms;
// A fixed point on the exchange's clock. Times are handed to Begin and Next as offsets from it, so
// no case sleeps or depends on how fast the test runs.
const Exchange::Clock::time_point kStart = Exchange::Clock::time_point{} + 1h;

// A 173-byte status answer whose register bytes count up from `seed`: 02 03 A8, 168
// bytes, two more in the CRC's place (the exchange does not look at them).
Bytes Answer(uint8_t seed = 0) {
  Bytes a{0x02, 0x03, 0xA8};
  // 170 is the 168 register bytes plus the two in the CRC's place; with the three header bytes
  // that makes 173. The cast wraps at 256: seed 100 counts 100 to 255, then 0 to 13.
  for (int i = 0; i < 170; ++i) a.push_back(static_cast<uint8_t>(seed + i));
  return a;
}
// Takes the half-open range from `from` up to but not including `to`, so Part(kA, 0, 100) and
// Part(kA, 100, 173) join to exactly kA. `to` must not exceed the size of b.
Bytes Part(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}
// The first argument is taken by value, so joining onto kA leaves the shared constant as it was.
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// These two share the slave byte 02 with a status answer but differ from it in the second byte,
// 0x10 and 0x83 in place of 0x03. That is enough for a chunk to be dropped when nothing is held.
const Bytes kWriteEcho{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFA};
const Bytes kException{0x02, 0x83, 0x02, 0xC0, 0xF1};

// One thing that happens to the exchange, and the step it must give.
struct Event {
  enum class Kind { write, next, chunk, close } kind;
  std::chrono::milliseconds at{};  // write, next: time since the start
  Bytes bytes;                     // chunk: what the receive brought
  Step expect = Step::receive;     // next, chunk
  Bytes gives;                     // chunk: Result::bytes of an identity or an answer
};

Event Write(std::chrono::milliseconds at) {
  return {Event::Kind::write, at, {}, Step::receive, {}};
}
Event NextAt(std::chrono::milliseconds at, Step expect) {
  return {Event::Kind::next, at, {}, expect, {}};
}
// With `gives` left out, the test demands that Result::bytes is empty, so a dropped or needMore
// chunk must not hand out any bytes.
Event Chunk(Bytes bytes, Step expect, Bytes gives = {}) {
  return {Event::Kind::chunk, {}, std::move(bytes), expect, std::move(gives)};
}
Event Close() { return {Event::Kind::close, {}, {}, Step::receive, {}}; }

struct Case {
  std::string name;
  bool registered;  // the terminal's packet "T1" was taken before the events
  std::vector<Event> events;
  // What Held() must return once the last event is done. Empty also proves that an answer, a drop
  // or a close left nothing behind to be joined with a later chunk.
  Bytes heldAfter;
  // True fits both kinds of start: "T1" registers the exchange beforehand, or the first chunk of
  // the case does. Only a case that ends with Close needs false.
  bool registeredAfter = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Steps are compared as text so that a failure shows words instead of enumerator numbers. The
// switch has no default, which lets the compiler warn when a new Step lacks a name here.
const char* Name(Step s) {
  switch (s) {
    case Step::receive:
      return "receive";
    case Step::identity:
      return "identity";
    case Step::answer:
      return "answer";
    case Step::dropped:
      return "dropped";
    case Step::needMore:
      return "needMore";
    case Step::timedOut:
      return "timedOut";
  }
  return "?";
}

class ExchangeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeTest, GivesTheStepsOfTheTable) {
  const Case& c = GetParam();
  Exchange exchange;
  // The wait begins at time 0, before any registration, so a case without a Write has its deadline
  // at 5000ms.
  exchange.Begin(kStart + kAnswerWait);
  if (c.registered) {
    // Registration goes through Received like any other chunk. A failure stops the case here,
    // since each later chunk would be judged from the wrong state.
    ASSERT_EQ(exchange.Received(Text("T1")).step, Step::identity);
  }
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    const Event& e = c.events[i];
    // Adds the index to any failure in this turn of the loop; several events of a case can expect
    // the same step, so the step alone would not tell which one failed.
    SCOPED_TRACE("event " + std::to_string(i));
    switch (e.kind) {
      case Event::Kind::write:
        // Begin replaces the deadline and must keep the held bytes: the cases with an answer in
        // pieces write between the chunks and still expect the whole answer.
        exchange.Begin(kStart + e.at + kAnswerWait);
        EXPECT_EQ(exchange.Deadline(), kStart + e.at + kAnswerWait);
        break;
      case Event::Kind::next:
        // Next is asked only about the time. The deadline itself already counts as timed out, and
        // asking again later gives the same step.
        EXPECT_STREQ(Name(exchange.Next(kStart + e.at)), Name(e.expect));
        break;
      case Event::Kind::chunk: {
        const Exchange::Result r = exchange.Received(e.bytes);
        EXPECT_STREQ(Name(r.step), Name(e.expect));
        EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), e.gives);
        break;
      }
      case Event::Kind::close:
        exchange.Close();
        break;
    }
  }
  EXPECT_EQ(Bytes(exchange.Held().begin(), exchange.Held().end()), c.heldAfter);
  EXPECT_EQ(exchange.Registered(), c.registeredAfter);
}

// Different seeds make the two answers differ in each register byte, so a mix of them cannot pass
// for either one.
const Bytes kA = Answer(0);
const Bytes kB = Answer(100);
// If these five bytes were kept after an answer, they would stand in front of the next chunk and
// the result would no longer equal kB.
const Bytes kTail{0x02, 0x03, 0xA8, 0x00, 0x09};  // looks like the start of another answer

// The lengths decide the steps. A held start of 100 bytes plus the 8-byte echo makes 108, short of
// 173, so more is needed. The same start followed by all of kB is cut at 173: 100 bytes of kA and
// the first 73 of kB. In OtherByteCountIsDropped, A6 stands for 166 bytes and the chunk is 171
// long, consistent in itself but still not a status answer. Names become part of the test names,
// so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeTest,
    ::testing::Values(
        // The identity: the first chunk ever received, whole and unchecked.
        Case{"FirstChunkIsTheIdentityByteForByte",
             false,
             {Chunk(Bytes{'A', '\n', 'b', 0x01, '\\'}, Step::identity,
                    Bytes{'A', '\n', 'b', 0x01, '\\'})},
             {}},
        Case{"AnAnswerBeforeAnyPacketIsTakenAsTheIdentity",
             false,
             {Chunk(kA, Step::identity, kA), Chunk(kB, Step::answer, kB)},
             {}},
        Case{"TheIdentityKeepsTheAnswerWaitGoing",
             false,
             {Chunk(Text("T9"), Step::identity, Text("T9")), NextAt(4999ms, Step::receive),
              Chunk(kA, Step::answer, kA)},
             {}},
        Case{"TheIdentityDoesNotExtendTheDeadline",
             false,
             {NextAt(3000ms, Step::receive), Chunk(Text("T9"), Step::identity, Text("T9")),
              NextAt(5000ms, Step::timedOut)},
             {}},
        // The deadline of the answer wait.
        Case{"DeadlineIsTheAnswerWaitAfterTheWrite",
             true,
             {NextAt(0ms, Step::receive), NextAt(4999ms, Step::receive),
              NextAt(5000ms, Step::timedOut), NextAt(9000ms, Step::timedOut)},
             {}},
        Case{"EachWriteSetsItsOwnDeadline",
             true,
             {NextAt(5000ms, Step::timedOut), Write(7000ms), NextAt(11999ms, Step::receive),
              NextAt(12000ms, Step::timedOut)},
             {}},
        // Whole answers.
        Case{"AnswerInOneChunk", true, {Chunk(kA, Step::answer, kA)}, {}},
        Case{"OversizedChunkIsCutAndTheRestDropped",
             true,
             {Chunk(Join(kA, kTail), Step::answer, kA), Write(10s), Chunk(kB, Step::answer, kB)},
             {}},
        Case{"AnswersOneAfterAnotherInOneChunkGiveOnlyTheFirst",
             true,
             {Chunk(Join(kA, kB), Step::answer, kA)},
             {}},
        // Answers in pieces: held across writes until whole.
        Case{"AnswerInTwoChunksIsJoined",
             true,
             {Chunk(Part(kA, 0, 100), Step::needMore), Write(10s),
              Chunk(Part(kA, 100, 173), Step::answer, kA)},
             {}},
        Case{"AnswerInThreeChunksIsJoined",
             true,
             {Chunk(Part(kA, 0, 3), Step::needMore), Write(10s),
              Chunk(Part(kA, 3, 120), Step::needMore), Write(20s),
              Chunk(Part(kA, 120, 173), Step::answer, kA)},
             {}},
        Case{
            "JoinedBytesBeyondTheAnswerAreDropped",
            true,
            {Chunk(Part(kA, 0, 100), Step::needMore),
             Chunk(Join(Part(kA, 100, 173), kTail), Step::answer, kA), Chunk(kB, Step::answer, kB)},
            {}},
        Case{"HeldStartIsKeptWhenTheWaitTimesOut",
             true,
             {Chunk(Part(kA, 0, 100), Step::needMore), NextAt(5000ms, Step::timedOut)},
             Part(kA, 0, 100)},
        // What follows a held start is appended, whatever it is.
        Case{"ChunkAfterAHeldStartIsAppendedUnchecked",
             true,
             {Chunk(Part(kA, 0, 100), Step::needMore), Chunk(kWriteEcho, Step::needMore)},
             Join(Part(kA, 0, 100), kWriteEcho)},
        Case{"AnswerAfterAHeldStartCompletesIt",
             true,
             {Chunk(Part(kA, 0, 100), Step::needMore),
              Chunk(kB, Step::answer, Join(Part(kA, 0, 100), Part(kB, 0, 73)))},
             {}},
        // Chunks that are not the start of a status answer.
        Case{"OneByteIsDropped", true, {Chunk({0x02}, Step::dropped)}, {}},
        Case{"TwoBytesAreDropped", true, {Chunk({0x02, 0x03}, Step::dropped)}, {}},
        Case{"WriteEchoIsDropped", true, {Chunk(kWriteEcho, Step::dropped)}, {}},
        Case{"ExceptionAnswerIsDropped", true, {Chunk(kException, Step::dropped)}, {}},
        Case{"OtherByteCountIsDropped",
             true,
             {Chunk(Join({0x02, 0x03, 0xA6}, Part(kA, 3, 171)), Step::dropped)},
             {}},
        Case{"OtherSlaveIsDropped",
             true,
             {Chunk(Join({0x01}, Part(kA, 1, 173)), Step::dropped)},
             {}},
        Case{"AnswerAfterADroppedChunkCounts",
             true,
             {Chunk({0x02, 0x03}, Step::dropped), Write(10s), Chunk(kA, Step::answer, kA)},
             {}},
        // Closing.
        Case{"CloseForgetsTheRegistrationAndTheHeldBytes",
             true,
             {Chunk(Part(kA, 0, 100), Step::needMore), Close()},
             {},
             false},
        Case{"AfterCloseTheNextChunkIsAnIdentityAgain",
             true,
             {Close(), Chunk(Text("T2"), Step::identity, Text("T2"))},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ahu::server
