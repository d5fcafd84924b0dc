// What the session counts of its status polls: each poll ends in one outcome, counted in
// the gateway's polls counter and in the terminal's row; the row follows the terminal
// from its accept to its close; lateness is measured from when the poll was due.
#include <gmock/gmock.h>

#include "base/metrics/gateway.h"
#include "base/metrics/terminals.h"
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
    CO_ASSERT(co_await Register(t, "T1"));
    CO_ASSERT(PollCounts() == before);  // the first poll is out, its answer due
    switch (c.reply) {
      case Reply::answer:
        co_await t.Write(StatusAnswer(1));
        break;
      case Reply::badCrc: {
        Bytes bad = StatusAnswer(1);
        bad[10] ^= 0x01;
        co_await t.Write(bad);
        break;
      }
      case Reply::silence:
        break;
      case Reply::notAnAnswer:
        co_await t.Write(WriteOneRegister(14, 25));  // a write's echo
        break;
      case Reply::part: {
        const Bytes answer = StatusAnswer(1);
        co_await t.Write(Bytes(answer.begin(), answer.begin() + 100));
        break;
      }
      case Reply::endOfStream:
        t.Close();
        break;
    }
    CO_ASSERT(co_await loop.Until([&] { return PollCounts() != before; }, 30s));
    EXPECT_EQ(PollCounts(), Plus(before, c.outcome));

    if (c.reply == Reply::endOfStream) {
      // The row leaves with the connection.
      CO_ASSERT(co_await loop.Until([&] { return terminals.Open() == 0; }));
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
    CO_ASSERT(co_await Register(t, "T1"));
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await loop.Until([&] { return PollCounts() == Plus(before, PollOutcome::Ok); }));
    t.Reset();  // the next poll's write meets the reset
    CO_ASSERT(
        co_await loop.Until([&] { return PollCounts() != Plus(before, PollOutcome::Ok); }, 30s));
    EXPECT_EQ(PollCounts(), Plus(Plus(before, PollOutcome::Ok), PollOutcome::WriteError));
    CO_ASSERT(co_await loop.Until([&] { return terminals.Open() == 0; }));
  }());
}

// Failures in a row are counted until a good poll; the last error stays.
TEST_F(ServerTest, RowCountsFailuresInARowUntilAGoodPoll) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));  // first poll: no answer
    Bytes bad = StatusAnswer(1);
    bad[10] ^= 0x01;
    auto second = co_await t.Read(30s);
    CO_ASSERT(second.bytes == kPollFrame);
    auto rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].consecutiveFailedPolls, 1u);
    co_await t.Write(bad);
    auto third = co_await t.Read(30s);
    CO_ASSERT(third.bytes == kPollFrame);
    rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].consecutiveFailedPolls, 2u);
    EXPECT_THAT(rows[0].lastError, HasSubstr("crc"));
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await loop.Until([&] { return gateway.Of("report").size() == 1; }));
    rows = Rows(terminals);
    CO_ASSERT(rows.size() == 1);
    EXPECT_EQ(rows[0].consecutiveFailedPolls, 0u);
    EXPECT_EQ(rows[0].polls, (Counts{1, 1, 1, 0, 0}));
    EXPECT_NE(rows[0].lastGoodPoll, metrics::WallTime{});
    EXPECT_THAT(rows[0].lastError, HasSubstr("crc"));  // of the last poll that failed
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
    CO_ASSERT(co_await Register(t, "T1"));
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await loop.Until([&] { return gateway.Of("report").size() == 1; }));
    const Counts before = PollCounts();
    co_await Sleep(9s);  // the next poll is due in 1 s

    std::optional<Error> done;
    SetTemp(io, srv->GetClient("T1"), done);
    const Bytes echo = WriteOneRegister(14, 25);
    auto write = co_await t.Read(1s);
    CO_ASSERT(write.bytes == echo);
    co_await Sleep(4s);  // the echo comes 4 s later, 3 s after the poll was due
    co_await t.Write(echo);
    auto poll = co_await t.Read(1s);  // the command's own poll
    CO_ASSERT(poll.bytes == kPollFrame);
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await loop.Until([&] { return done.has_value(); }));
    auto regular = co_await t.Read(1s);  // the poll that was due, right behind it
    CO_ASSERT(regular.bytes == kPollFrame);
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await loop.Until([&] { return gateway.Of("report").size() == 3; }));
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
