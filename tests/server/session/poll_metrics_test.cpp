// What the session counts of its status polls: each poll ends in one outcome, counted in
// the gateway's polls counter and in the terminal's row; the row follows the terminal
// from its accept to its close; lateness is measured from when the poll was due.
#include <gmock/gmock.h>

#include "metrics/gateway.h"
#include "metrics/terminals.h"
#include "schema/status.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using metrics::PollOutcome;
using ::testing::HasSubstr;

using Counts = std::array<uint64_t, metrics::kPollOutcomes>;

Counts PollCounts() {
  Counts c{};
  for (size_t i = 0; i < c.size(); ++i) c[i] = metrics::Gateway().polls[i]->Value();
  return c;
}

Counts Plus(Counts c, PollOutcome o, uint64_t n = 1) {
  c[metrics::Index(o)] += n;
  return c;
}

std::vector<metrics::TerminalRow> Rows(const metrics::TerminalTable& table) {
  std::vector<metrics::TerminalRow> rows;
  for (size_t s = 0; s < metrics::TerminalTable::kShards; ++s) table.CopyShard(s, rows);
  return rows;
}

// What the terminal does with the first poll it is sent.
enum class Reply { answer, badCrc, silence, notAnAnswer, part, endOfStream };

struct PollCase {
  const char* name;
  Reply reply;
  PollOutcome outcome;
  const char* error;  // part of the row's last error; none for ok
};

void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class PollOutcomeTest : public ServerTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollOutcomeTest, IsCountedOnceInTheMetricsAndInTheRow) {
  const PollCase& c = GetParam();
  StartServer();
  loop.Run([&]() -> asio::awaitable<void> {
    const Counts before = PollCounts();
    const auto wallBefore = std::chrono::system_clock::now();
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    CO_ASSERT(PollCounts() == before);  // the first poll is out, its answer due
    switch (c.reply) {
      case Reply::answer: {
        auto writeAnswer = t.Write(StatusAnswer(1));
        co_await std::move(writeAnswer);
        break;
      }
      case Reply::badCrc: {
        Bytes bad = StatusAnswer(1);
        bad[10] ^= 0x01;
        auto writeBadAnswer = t.Write(bad);
        co_await std::move(writeBadAnswer);
        break;
      }
      case Reply::silence:
        break;
      case Reply::notAnAnswer: {
        auto writeEcho = t.Write(WriteOneRegister(14, 25));  // a write's echo
        co_await std::move(writeEcho);
        break;
      }
      case Reply::part: {
        const Bytes answer = StatusAnswer(1);
        auto writeFirstPart = t.Write(Bytes(answer.begin(), answer.begin() + 100));
        co_await std::move(writeFirstPart);
        break;
      }
      case Reply::endOfStream:
        t.Close();
        break;
    }
    auto untilPollCounted = loop.Until([&] { return PollCounts() != before; }, 30s);
    CO_ASSERT(co_await std::move(untilPollCounted));
    EXPECT_EQ(PollCounts(), Plus(before, c.outcome));

    if (c.reply == Reply::endOfStream) {
      // The row leaves with the connection.
      auto untilRowRemoved = loop.Until([&] { return terminals.Open() == 0; });
      CO_ASSERT(co_await std::move(untilRowRemoved));
      EXPECT_EQ(terminals.Registered(), 0u);
      co_return;
    }
    const auto rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    const metrics::TerminalRow& r = rows[0];
    EXPECT_EQ(r.id, "T1");
    EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(t.local.port()));
    EXPECT_GE(r.connectedAt, wallBefore);
    EXPECT_GE(r.registeredAt, r.connectedAt);
    EXPECT_EQ(r.polls, Plus(Counts{}, c.outcome));
    if (c.outcome == PollOutcome::Ok) {
      EXPECT_GE(r.lastGoodPoll, r.registeredAt);
      EXPECT_EQ(r.consecutiveFailedPolls, 0u);
      EXPECT_EQ(r.lastError, "");
    } else {
      EXPECT_EQ(r.lastGoodPoll, metrics::WallTime{});
      EXPECT_EQ(r.consecutiveFailedPolls, 1u);
      EXPECT_THAT(r.lastError, HasSubstr(c.error));
    }
    EXPECT_EQ(terminals.Open(), 1u);
    EXPECT_EQ(terminals.Registered(), 1u);
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PollOutcomeTest,
    ::testing::Values(
        PollCase{"Answer", Reply::answer, PollOutcome::Ok, ""},
        PollCase{"BadCrc", Reply::badCrc, PollOutcome::CrcError, "crc"},
        PollCase{"Silence", Reply::silence, PollOutcome::Timeout, "no answer within 5000 ms"},
        PollCase{"NotAnAnswer", Reply::notAnAnswer, PollOutcome::Other, "not a status answer"},
        PollCase{"Part", Reply::part, PollOutcome::Other, "incomplete answer"},
        PollCase{"EndOfStream", Reply::endOfStream, PollOutcome::Other, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, PollThatMeetsAResetIsAWriteError) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    const Counts before = PollCounts();
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    auto writeAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeAnswer);
    auto untilOkCounted = loop.Until([&] { return PollCounts() == Plus(before, PollOutcome::Ok); });
    CO_ASSERT(co_await std::move(untilOkCounted));
    t.Reset();  // the next poll's write meets the reset
    auto untilWriteErrorCounted =
        loop.Until([&] { return PollCounts() != Plus(before, PollOutcome::Ok); }, 30s);
    CO_ASSERT(co_await std::move(untilWriteErrorCounted));
    EXPECT_EQ(PollCounts(), Plus(Plus(before, PollOutcome::Ok), PollOutcome::WriteError));
    auto untilRowRemoved = loop.Until([&] { return terminals.Open() == 0; });
    CO_ASSERT(co_await std::move(untilRowRemoved));
  }());
}

// Failures in a row are counted until a good poll; the last error stays.
TEST_F(ServerTest, RowCountsFailuresInARowUntilAGoodPoll) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));  // first poll: no answer
    Bytes bad = StatusAnswer(1);
    bad[10] ^= 0x01;
    auto readSecondPoll = t.Read(30s);
    auto second = co_await std::move(readSecondPoll);
    CO_ASSERT(second.bytes == kPollFrame);
    auto rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].consecutiveFailedPolls, 1u);
    auto writeBadAnswer = t.Write(bad);
    co_await std::move(writeBadAnswer);
    auto readThirdPoll = t.Read(30s);
    auto third = co_await std::move(readThirdPoll);
    CO_ASSERT(third.bytes == kPollFrame);
    rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].consecutiveFailedPolls, 2u);
    EXPECT_THAT(rows[0].lastError, HasSubstr("crc"));
    auto writeAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].consecutiveFailedPolls, 0u);
    EXPECT_EQ(rows[0].polls, (Counts{1, 1, 1, 0, 0}));
    EXPECT_NE(rows[0].lastGoodPoll, metrics::WallTime{});
    EXPECT_THAT(rows[0].lastError, HasSubstr("crc"));  // of the last poll that failed
  }());
}

// Why a session's connection ended, as its unit keeps it once offline and the table
// counts it.
struct CloseCase {
  const char* name;
  bool answerFirst;  // answer the first poll, so the session waits between polls
  bool reset;        // reset the connection, else end the stream
  metrics::CloseReason reason;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseReasonTest : public ServerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseReasonTest, IsKeptByTheOfflineUnit) {
  const CloseCase& c = GetParam();
  StartServer();
  loop.Run([&]() -> asio::awaitable<void> {
    const uint64_t before = terminals.Closes(c.reason);
    Terminal t(io);
    if (c.answerFirst) {
      auto registration = RegisterAndReport(t, "T1");
      CO_ASSERT(co_await std::move(registration));
    } else {
      auto registration = Register(t, "T1");  // the answer to the first poll is awaited
      CO_ASSERT(co_await std::move(registration));
    }
    if (c.reset) {
      t.Reset();
    } else {
      t.Close();
    }
    auto untilClosed = loop.Until([&] { return terminals.Open() == 0; }, 30s);
    CO_ASSERT(co_await std::move(untilClosed));
    const auto rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_FALSE(rows[0].Online());
    EXPECT_EQ(rows[0].closeReason, c.reason) << metrics::CloseReasonName(rows[0].closeReason);
    EXPECT_NE(rows[0].closedAt, metrics::WallTime{});
    EXPECT_EQ(terminals.Closes(c.reason), before + 1);
    EXPECT_EQ(terminals.Offline(), 1u);
  }());
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseReasonTest,
                         ::testing::Values(CloseCase{"EndOfStreamDuringTheAnswerWait", false, false,
                                                     metrics::CloseReason::EndOfStream},
                                           CloseCase{"ResetDuringTheAnswerWait", false, true,
                                                     metrics::CloseReason::Reset},
                                           CloseCase{"EndOfStreamBetweenPolls", true, false,
                                                     metrics::CloseReason::EndOfStream},
                                           // The next poll's write meets the reset.
                                           CloseCase{"ResetBetweenPolls", true, true,
                                                     metrics::CloseReason::WriteFailure}),
                         [](const auto& info) { return std::string(info.param.name); });

// The decoded status record's values stay with the unit, in field order.
TEST_F(ServerTest, TheLastStatusRecordIsKept) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = RegisterAndReport(t, "T1", 1);
    CO_ASSERT(co_await std::move(registration));
    const auto rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].statusCount, schema::kStatusFields);
    EXPECT_EQ(rows[0].status[0], 1u);  // power
    EXPECT_NE(rows[0].statusAt, metrics::WallTime{});
  }());
}

// The lateness histogram's count and sum.
std::pair<uint64_t, double> Lateness() {
  const auto snapshot = metrics::Gateway().pollLateness.Read();
  return {snapshot.cumulative.back(), snapshot.sum};
}

// Runs SetTemp(25) to its end on a task of its own, as the command dispatch does.
void SetTemp(asio::io_context& io, std::shared_ptr<server::Client> client,
             std::optional<Error>& out) {
  asio::co_spawn(
      io,
      [](std::shared_ptr<server::Client> c, std::optional<Error>& result) -> asio::awaitable<void> {
        auto op = c->SetTemp(25);
        result = co_await std::move(op);
      }(std::move(client), out),
      asio::detached);
}

// A command's write and its echo are no poll; the status poll that follows it is one.
// A poll due while the command's exchange runs is late by what is left of that exchange.
TEST_F(ServerTest, CommandExchangeIsNoPollAndMakesTheNextPollLate) {
  StartServer();
  const auto lateBefore = Lateness();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto firstReport = RegisterAndReport(t, "T1");
    CO_ASSERT(co_await std::move(firstReport));
    const Counts before = PollCounts();
    auto sleepUntilPollNearlyDue = Sleep(9s);
    co_await std::move(sleepUntilPollNearlyDue);  // the next poll is due in 1 s

    std::optional<Error> done;
    SetTemp(io, srv->GetClient("T1"), done);
    const Bytes echo = WriteOneRegister(14, 25);
    auto readCommandWrite = t.Read(1s);
    auto write = co_await std::move(readCommandWrite);
    CO_ASSERT(write.bytes == echo);
    auto sleepBeforeEcho = Sleep(4s);
    co_await std::move(sleepBeforeEcho);  // the echo comes 4 s later, 3 s after the poll was due
    auto writeEcho = t.Write(echo);
    co_await std::move(writeEcho);
    auto readCommandPoll = t.Read(1s);
    auto poll = co_await std::move(readCommandPoll);  // the command's own poll
    CO_ASSERT(poll.bytes == kPollFrame);
    auto writeCommandPollAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeCommandPollAnswer);
    auto untilCommandEnded = loop.Until([&] { return done.has_value(); });
    CO_ASSERT(co_await std::move(untilCommandEnded));
    auto readDuePoll = t.Read(1s);
    auto regular = co_await std::move(readDuePoll);  // the poll that was due, right behind it
    CO_ASSERT(regular.bytes == kPollFrame);
    auto writeDuePollAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeDuePollAnswer);
    auto untilThreeReports = loop.Until([&] { return gateway.Of("report").size() == 3; });
    CO_ASSERT(co_await std::move(untilThreeReports));
    EXPECT_EQ(PollCounts(), Plus(before, PollOutcome::Ok, 2));
  }());
  // The first poll and the late one: the command's poll was not due at any time.
  const auto late = Lateness();
  EXPECT_EQ(late.first - lateBefore.first, 2u);
  // 3 s, and the 1 ms burst gaps of the receives in between.
  EXPECT_NEAR(late.second - lateBefore.second, 3.0, 0.01);
}

}  // namespace
}  // namespace ahu::testing
