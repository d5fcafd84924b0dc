// The device session over real loopback connections.
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using SessionTest = ServerTest;

TEST_F(SessionTest, RegistrationIsReadOnlyAfterTheFirstWrite) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    co_await Connect(t, "T000001");
    // Before the first poll nothing is read: no announcement, no registry entry.
    co_await Sleep(50ms);
    CO_ASSERT(gateway.calls.empty());
    CO_ASSERT(srv->GetClient("T000001") == nullptr);
    CO_ASSERT(Logged("[DEBU] 新的设备接入:127.0.0.1:" + std::to_string(t.local.port())));

    auto poll = co_await t.Read(1s);
    CO_ASSERT(poll.bytes == kPollFrame);
    CO_ASSERT(co_await WaitFor([&] { return srv->GetClient("T000001") != nullptr; }));
    CO_ASSERT(gateway.calls.size() == 1);
    EXPECT_EQ(gateway.calls[0].kind, "login");
    EXPECT_EQ(gateway.calls[0].code, kDeviceCode);
    EXPECT_EQ(gateway.calls[0].id, "T000001");
    EXPECT_TRUE(Logged("[DEBU] 收到注册包!id:T000001"));
    EXPECT_TRUE(Logged("[DEBU] ----->0203000000544406"));

    // The answer to that first poll is still awaited, and reported once.
    co_await t.Write(StatusAnswer(1, 230));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("report").size() == 1; }));
    const auto report = gateway.Of("report")[0];
    EXPECT_EQ(report.id, "T000001");
    EXPECT_EQ(report.cmd, "status");
    EXPECT_NE(report.params.find("\"power\":1,"), std::string::npos) << report.params;
    EXPECT_NE(report.params.find("\"temperature\":230,"), std::string::npos) << report.params;
    co_await Sleep(50ms);
    EXPECT_EQ(gateway.Of("report").size(), 1u);
  }());
}

TEST_F(SessionTest, IdentifierIsTheFirstChunkByteForByte) {
  StartServer();
  const std::string id("A\nb\x01\\x0D", 8);
  Scenario([this, id]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, id));
    EXPECT_EQ(srv->GetClient(id)->Id(), id);
    // The log lines show control bytes escaped, so the record stays one line, and the
    // backslash too, so that the typed \x0D is not read as the byte 0D.
    EXPECT_TRUE(Logged("收到注册包!id:A\\x0Ab\\x01\\\\x0D \n"));
    t.Close();
    CO_ASSERT(co_await WaitFor([&] { return !gateway.Of("logout").empty(); }));
    EXPECT_EQ(gateway.Of("logout")[0].id, id);  // the platform gets the bytes themselves
    EXPECT_TRUE(Logged("客户端断开:A\\x0Ab\\x01\\\\x0D \n"));
  }());
}

TEST_F(SessionTest, AnswerInTwoChunksIsCompletedAfterTheNextWrite) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    const Bytes answer = StatusAnswer(7);
    co_await t.Write(Bytes(answer.begin(), answer.begin() + 100));
    co_await Sleep(50ms);
    CO_ASSERT(gateway.Of("report").empty());  // held, not decoded

    // The session receives again only after its next write (the poller's next poll).
    auto next = co_await t.Read(1s);
    CO_ASSERT(next.bytes == kPollFrame);
    co_await t.Write(Bytes(answer.begin() + 100, answer.end()));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("report").size() == 1; }));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":7,"), std::string::npos);
  }());
}

// Which chunks are dropped, held or cut is the exchange's rule, tested without sockets
// (tests/server/exchange). Here: the session carries it out over a connection.
TEST_F(SessionTest, WriteEchoIsDroppedAndTheNextAnswerCounts) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    const Bytes echo{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFA};  // the unit's echo of a write
    co_await t.Write(echo);
    auto next = co_await t.Read(1s);
    CO_ASSERT(next.bytes == kPollFrame);
    co_await t.Write(StatusAnswer(5));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("report").size() == 1; }));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":5,"), std::string::npos);
    EXPECT_FALSE(Logged("处理数据失败"));
  }());
}

TEST_F(SessionTest, CrcMismatchIsDroppedAndTheNextAnswerReported) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    Bytes bad = StatusAnswer(1);
    bad[10] ^= 0x01;
    co_await t.Write(bad);
    CO_ASSERT(
        co_await WaitFor([&] { return Logged("[DEBU] 处理数据失败:modbus: response crc '"); }));
    CO_ASSERT(gateway.Of("report").empty());

    auto next = co_await t.Read(1s);
    CO_ASSERT(next.bytes == kPollFrame);
    co_await t.Write(StatusAnswer(2));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("report").size() == 1; }));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":2,"), std::string::npos);
  }());
}

TEST_F(SessionTest, ZeroByteFrameWritesNothingAndTimesOut) {
  auto timings = ShortTimings();
  timings.client.pollInterval = 10s;  // only our own frame goes out
  StartServer(timings);
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("report").size() == 1; }));

    const std::size_t timeoutsBefore = Count("[ERRO] 接收指令超时");
    auto handoff = srv->GetClient("T1")->Submit(Frame{});
    CO_ASSERT(!(co_await std::move(handoff)));
    const auto handedOver = std::chrono::steady_clock::now();
    CO_ASSERT(co_await WaitFor([&] { return Count("[ERRO] 接收指令超时") > timeoutsBefore; }));
    EXPECT_GE(std::chrono::steady_clock::now() - handedOver, 190ms);
    EXPECT_TRUE(Logged("[DEBU] ----->   \n"));  // the two blanks of an empty dump
    auto got = co_await t.Read(50ms);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.error, asio::error::timed_out);
  }());
}

TEST_F(SessionTest, NoAnswerTimesOutAndKeepsTheConnection) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    CO_ASSERT(co_await WaitFor([&] { return Logged("[ERRO] 接收指令超时"); }));
    auto next = co_await t.Read(1s);
    EXPECT_EQ(next.bytes, kPollFrame);
    EXPECT_TRUE(gateway.Of("logout").empty());
  }());
}

// The terminal goes away while the session waits for an answer: the session closes
// without a log line of its own and the close handler runs once.
enum class Goodbye { endOfStream, reset };

const char* NameOf(Goodbye g) { return g == Goodbye::reset ? "Reset" : "EndOfStream"; }
void PrintTo(Goodbye g, std::ostream* os) { *os << NameOf(g); }

class PeerGoneTest : public ServerTest, public ::testing::WithParamInterface<Goodbye> {};

TEST_P(PeerGoneTest, ClosesQuietlyOnce) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    co_await t.Write(StatusAnswer(1));
    auto next = co_await t.Read(1s);  // the session now waits for this poll's answer
    CO_ASSERT(next.bytes == kPollFrame);
    std::weak_ptr<server::Client> session = srv->GetClient("T1");
    if (GetParam() == Goodbye::reset) {
      t.Reset();
    } else {
      t.Close();
    }
    CO_ASSERT(co_await WaitFor([&] { return !gateway.Of("logout").empty(); }));
    co_await Sleep(50ms);
    const auto logouts = gateway.Of("logout");
    CO_ASSERT(logouts.size() == 1);
    EXPECT_EQ(logouts[0].code, kDeviceCode);
    EXPECT_EQ(logouts[0].id, "T1");
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
    EXPECT_EQ(Count("[DEBU] 客户端断开:T1"), 1u);
    EXPECT_FALSE(Logged("读取数据发生错误"));
    EXPECT_FALSE(Logged("[ERRO]"));
    // Both of its tasks have ended: the send loop at once, the poller within its wait.
    CO_ASSERT(co_await WaitFor([&] { return session.expired(); }, 100ms));
  }());
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerGoneTest,
                         ::testing::Values(Goodbye::endOfStream, Goodbye::reset),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

TEST_F(SessionTest, UnregisteredTerminalThatLeftIsNoticedAtTheFirstPoll) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    co_await Connect(t, "");
    t.Close();
    co_await Sleep(50ms);
    CO_ASSERT(!Logged("客户端断开"));
    CO_ASSERT(co_await WaitFor([&] { return Logged("[DEBU] 客户端断开: \n"); }));
    EXPECT_TRUE(gateway.calls.empty());
  }());
}

TEST_F(SessionTest, RegisteredThenGoneBeforeThePollIsAnnouncedThenGone) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    co_await Connect(t, "T9");
    co_await Sleep(20ms);
    t.Close();
    CO_ASSERT(co_await WaitFor([&] { return gateway.calls.size() == 2; }));
    EXPECT_EQ(gateway.calls[0].kind, "login");
    EXPECT_EQ(gateway.calls[1].kind, "logout");
    EXPECT_EQ(gateway.calls[1].id, "T9");
    EXPECT_EQ(srv->GetClient("T9"), nullptr);
  }());
}

TEST_F(SessionTest, WriteFailureLogsWithTheContextAndCloses) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("report").size() == 1; }));
    t.Reset();  // the next poll's write meets the reset
    CO_ASSERT(co_await WaitFor([&] { return Logged("[ERRO] 指令发送失败:"); }));
    EXPECT_TRUE(Logged("[ERRO] context.Background "));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("logout").size() == 1; }));
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
  }());
}

// Runs one unit operation to its end on a task of its own, as the command dispatch does,
// and leaves its result in `out`.
void RunCommand(asio::io_context& io, std::shared_ptr<server::Client> client,
                std::optional<Error>& out) {
  asio::co_spawn(
      io,
      [](std::shared_ptr<server::Client> c, std::optional<Error>& result) -> asio::awaitable<void> {
        auto op = c->SetTemp(25);
        result = co_await std::move(op);
      }(std::move(client), out),
      asio::detached);
}

// A terminal that stops reading: once the socket's buffers are full the session's write
// waits, and so would every hand-off behind it, and with them the one task that runs
// the platform's commands. The write's deadline closes the session as a failed write
// does: the command for that unit ends, and the next command, for another unit, goes
// through.
TEST_F(SessionTest, TerminalThatStopsReadingHoldsUpNoCommand) {
  auto timings = ShortTimings();
  timings.client.pollInterval = 10s;  // only the first poll, to register
  timings.client.writeWait = 300ms;
  StartServer(timings);
  ASSERT_FALSE(log::SetLevelString("INFO"));  // no hex dump of the flood below
  Scenario([this]() -> asio::awaitable<void> {
    Terminal stalled(io), other(io);
    co_await stalled.Connect(srv->ListenPort(), "127.0.0.1", 4096);
    const Bytes id{'T', '1'};
    co_await stalled.Write(id);
    auto first = co_await stalled.Read(2s);
    CO_ASSERT(first.bytes == kPollFrame);
    CO_ASSERT(co_await WaitFor([&] { return srv->GetClient("T1") != nullptr; }));
    CO_ASSERT(co_await Register(other, "T2"));
    auto session = srv->GetClient("T1");

    // More than the socket buffers of both sides hold; the terminal reads none of it.
    auto flood = session->Submit(Frame(8 << 20, 0x55));
    CO_ASSERT(!(co_await std::move(flood)));
    std::optional<Error> stalledResult;
    RunCommand(io, session, stalledResult);
    CO_ASSERT(co_await WaitFor([&] { return stalledResult.has_value(); }, 3s));
    EXPECT_EQ(*stalledResult, server::ErrSessionClosed());
    const std::string timedOut = asio::error_code(asio::error::timed_out).message();
    EXPECT_TRUE(Logged("[ERRO] context.Background " + timedOut + "\nStack:"));
    EXPECT_TRUE(Logged("[ERRO] 指令发送失败:" + timedOut + "\nStack:"));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("logout").size() == 1; }));
    EXPECT_EQ(gateway.Of("logout")[0].id, "T1");
    EXPECT_EQ(srv->GetClient("T1"), nullptr);

    std::optional<Error> otherResult;
    RunCommand(io, srv->GetClient("T2"), otherResult);
    auto write = co_await other.Read(1s);
    CO_ASSERT(write.bytes ==
              (Bytes{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44}));
    const Bytes echo{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0xE1, 0xFA};
    co_await other.Write(echo);
    auto poll = co_await other.Read(1s);
    CO_ASSERT(poll.bytes == kPollFrame);
    CO_ASSERT(co_await WaitFor([&] { return otherResult.has_value(); }, 1s));
    EXPECT_FALSE(*otherResult) << otherResult->Text();
  }());
}

// An exception out of the send loop must not leave the session filed with no loop to
// take its frames: it closes as after a receive error, and hand-offs fail at once.
TEST_F(SessionTest, SendLoopEndedByAnExceptionClosesTheSession) {
  auto timings = ShortTimings();
  timings.client.pollInterval = 10s;
  StartServer(timings);
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    auto session = srv->GetClient("T1");
    gateway.throwOnReport = true;
    co_await t.Write(StatusAnswer(1));
    CO_ASSERT(co_await WaitFor([&] { return gateway.Of("logout").size() == 1; }, 1s));
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
    EXPECT_TRUE(Logged("[ERRO] session T1 ended by an exception: report failed; closing it"));
    EXPECT_TRUE(session->CloseFired());
    std::optional<Error> result;
    RunCommand(io, session, result);
    CO_ASSERT(co_await WaitFor([&] { return result.has_value(); }, 100ms));
    EXPECT_EQ(*result, server::ErrSessionClosed());
    auto end = co_await t.Read(1s);  // the terminal sees its connection end
    EXPECT_EQ(end.error, asio::error::eof);
  }());
}

TEST_F(SessionTest, SubmitOnAClosedSessionFailsAtOnce) {
  StartServer();
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    auto session = srv->GetClient("T1");
    session->FireClose();
    session->FireClose();  // a second firing does nothing
    EXPECT_TRUE(session->CloseFired());
    const auto before = std::chrono::steady_clock::now();
    auto handoff = session->Submit(Frame{0x01});
    const Error err = co_await std::move(handoff);
    EXPECT_EQ(err, server::ErrSessionClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  }());
}

TEST_F(SessionTest, WaitingProducerWakesWhenTheSessionCloses) {
  auto timings = ShortTimings();
  timings.client.answerWait = 2s;  // the loop stays busy with one exchange
  StartServer(timings);
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    auto session = srv->GetClient("T1");
    std::optional<Error> result;
    asio::co_spawn(
        io,
        [](std::shared_ptr<server::Client> s, std::optional<Error>& out) -> asio::awaitable<void> {
          auto handoff = s->Submit(Frame{0x02, 0x10});
          out = co_await std::move(handoff);
        }(session, result),
        asio::detached);
    co_await Sleep(30ms);
    CO_ASSERT(!result.has_value());  // still waiting behind the exchange in progress
    session->FireClose();
    CO_ASSERT(co_await WaitFor([&] { return result.has_value(); }, 100ms));
    EXPECT_EQ(*result, server::ErrSessionClosed());
  }());
}

TEST_F(SessionTest, EndlessStreamIsTakenInBoundedReceives) {
  auto timings = ShortTimings();
  timings.client.burstGap = 50ms;  // longer than any pause of the stream below
  StartServer(timings);
  Scenario([this]() -> asio::awaitable<void> {
    Terminal t(io);
    CO_ASSERT(co_await Register(t, "T1"));
    bool streaming = true;
    asio::co_spawn(
        io,
        [](Terminal& term, bool& on) -> asio::awaitable<void> {
          const Bytes chunk(256, 0x55);
          while (on) {
            if (co_await term.Write(chunk)) co_return;
            co_await Sleep(1ms);
          }
        }(t, streaming),
        asio::detached);
    // Every receive ends at the bound, so the session goes on writing its polls.
    int polls = 0;
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (polls < 2 && std::chrono::steady_clock::now() < end) {
      auto got = co_await t.Read(100ms);
      for (std::size_t i = 0; i + kPollFrame.size() <= got.bytes.size(); ++i)
        if (std::equal(kPollFrame.begin(), kPollFrame.end(), got.bytes.begin() + i)) ++polls;
    }
    streaming = false;
    EXPECT_GE(polls, 2);
    std::size_t longest = 0;
    for (const auto& r : records)
      if (auto at = r.find("收到数据："); at != std::string::npos)
        longest = std::max(longest, r.size() - at);
    EXPECT_GT(longest, 0u);
    EXPECT_LE(longest, std::string("收到数据：").size() + 2 * 4096 + 2);
    co_await Sleep(20ms);
  }());
}

}  // namespace
}  // namespace ahu::testing
