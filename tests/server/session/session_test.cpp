// The device session over real loopback connections, on simulated time with the
// production durations: the first poll 10 s after the accept, 5 s for an answer, 10 s
// between polls.
#include <sys/ioctl.h>

#include <atomic>
#include <cstdint>

#include "metrics/gateway.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using SessionTest = ThreadsTest;

TEST_P(SessionTest, RegistrationIsReadOnlyAfterTheFirstWrite) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectWithId = Connect(t, "T000001");
    co_await std::move(connectWithId);
    const auto connected = Clock::now();
    // Before the first poll nothing is read: no announcement, no registry entry.
    auto sleepBeforeFirstPoll = Sleep(10s - 1ms);
    co_await std::move(sleepBeforeFirstPoll);
    CO_ASSERT(gateway.Calls().empty());
    CO_ASSERT(srv->GetClient("T000001") == nullptr);
    CO_ASSERT(Logged("[DEBU] 新的设备接入:127.0.0.1:" + std::to_string(t.local.port())));

    auto readPoll = t.Read(1s);
    auto poll = co_await std::move(readPoll);
    CO_ASSERT(poll.bytes == kPollFrame);
    EXPECT_EQ(Clock::now() - connected, 10s);
    auto untilFiled = loop.Until([&] { return srv->GetClient("T000001") != nullptr; });
    CO_ASSERT(co_await std::move(untilFiled));
    EXPECT_EQ(Clock::now() - connected, 10s);  // filed as the first poll went out
    const auto calls = gateway.Calls();
    CO_ASSERT(calls.size() == 1);
    EXPECT_EQ(calls[0].kind, "login");
    EXPECT_EQ(calls[0].code, kDeviceCode);
    EXPECT_EQ(calls[0].id, "T000001");
    EXPECT_TRUE(Logged("[DEBU] 收到注册包!id:T000001"));
    EXPECT_TRUE(Logged("[DEBU] ----->0203000000544406"));

    // The answer to that first poll is still awaited, and reported once.
    auto writeAnswer = t.Write(StatusAnswer(1, 230));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    const auto report = gateway.Of("report")[0];
    EXPECT_EQ(report.id, "T000001");
    EXPECT_EQ(report.cmd, "status");
    EXPECT_NE(report.params.find("\"power\":1,"), std::string::npos) << report.params;
    EXPECT_NE(report.params.find("\"temperature\":230,"), std::string::npos) << report.params;
    auto sleepBeforeNextPoll = Sleep(9s);
    co_await std::move(sleepBeforeNextPoll);
    EXPECT_EQ(gateway.Of("report").size(), 1u);
  }());
}

// Bytes sent to the terminal that wait in its socket, unread: read from any thread.
std::size_t WaitingAt(int descriptor) {
  int n = 0;
  return ::ioctl(descriptor, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// A registration packet that waits in the connection is taken before the first poll is
// written: a unit that answers at once cannot have its answer read in one chunk with the
// packet, however late the first read after the write comes. Seen from the terminal: when
// the sub-device is announced, the poll has not reached it yet. A packet that comes only
// after the poll is the first chunk received after it, as before.
TEST_P(SessionTest, WaitingRegistrationPacketIsTakenBeforeTheFirstPoll) {
  constexpr int64_t kNone = -1;
  std::atomic<int64_t> pollBytesAtLogin{kNone};
  std::atomic<int> terminalSocket{-1};
  gateway.onCall = [&](const Call& call) {
    if (call.kind == "login") pollBytesAtLogin = static_cast<int64_t>(WaitingAt(terminalSocket));
  };
  StartServer();
  loop.Run([&]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectWithId = Connect(t, "T1");
    co_await std::move(connectWithId);
    terminalSocket = t.conn->Socket().native_handle();
    const auto connected = Clock::now();
    auto readPoll = t.Read(30s);
    auto poll = co_await std::move(readPoll);
    CO_ASSERT(poll.bytes == kPollFrame);
    EXPECT_EQ(Clock::now() - connected, 10s);  // announced at the first poll, as before
    auto untilAnnounced = loop.Until([&] { return pollBytesAtLogin != kNone; });
    CO_ASSERT(co_await std::move(untilAnnounced));
    EXPECT_EQ(pollBytesAtLogin, 0);  // announced before the poll was written
    EXPECT_EQ(srv->GetClient("T1")->Id(), "T1");
    auto writeAnswer = t.Write(StatusAnswer(4));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":4,"), std::string::npos);

    // A terminal that sends its packet only once it has been polled.
    pollBytesAtLogin = kNone;
    Terminal late(io);
    auto connectWithoutId = Connect(late, "");
    co_await std::move(connectWithoutId);
    terminalSocket = late.conn->Socket().native_handle();
    auto untilPolled =
        loop.Until([&] { return WaitingAt(terminalSocket) == kPollFrame.size(); }, 30s);
    CO_ASSERT(co_await std::move(untilPolled));
    auto writeId = late.Write(Bytes{'T', '2'});
    co_await std::move(writeId);
    auto untilFiled = loop.Until([&] { return srv->GetClient("T2") != nullptr; });
    CO_ASSERT(co_await std::move(untilFiled));
    EXPECT_EQ(pollBytesAtLogin,
              static_cast<int64_t>(kPollFrame.size()));  // the first chunk after it
  }());
}

TEST_P(SessionTest, PollsFollowEveryTenSecondsAfterEachHandOff) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectWithId = Connect(t, "T1");
    co_await std::move(connectWithId);
    const auto connected = Clock::now();
    std::vector<Clock::duration> polls;
    for (int i = 0; i < 3; ++i) {
      auto readPoll = t.Read(30s);
      auto poll = co_await std::move(readPoll);
      CO_ASSERT(poll.bytes == kPollFrame);
      polls.push_back(Clock::now() - connected);
      if (i < 2) {
        auto writeAnswer = t.Write(StatusAnswer(1));
        co_await std::move(writeAnswer);  // answered at once: no exchange in the way
      }
    }
    // Each answer ended its exchange at once: every hand-off found the loop free, and the
    // 10 s wait starts from it.
    EXPECT_EQ(polls, (std::vector<Clock::duration>{10s, 20s, 30s}));
  }());
}

TEST_P(SessionTest, IdentifierIsTheFirstChunkByteForByte) {
  StartServer();
  const std::string id("A\nb\x01\\x0D", 8);
  loop.Run([this, id]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, id);
    CO_ASSERT(co_await std::move(registration));
    EXPECT_EQ(srv->GetClient(id)->Id(), id);
    // The log lines show control bytes escaped, so the record stays one line, and the
    // backslash too, so that the typed \x0D is not read as the byte 0D.
    EXPECT_TRUE(Logged("收到注册包!id:A\\x0Ab\\x01\\\\x0D \n"));
    t.Close();
    auto untilLoggedOut = loop.Until([&] { return !gateway.Of("logout").empty(); });
    CO_ASSERT(co_await std::move(untilLoggedOut));
    EXPECT_EQ(gateway.Of("logout")[0].id, id);  // the platform gets the bytes themselves
    EXPECT_TRUE(Logged("客户端断开:A\\x0Ab\\x01\\\\x0D \n"));
  }());
}

TEST_P(SessionTest, AnswerInTwoChunksIsCompletedAfterTheNextWrite) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    const Bytes answer = StatusAnswer(7);
    auto writeFirstPart = t.Write(Bytes(answer.begin(), answer.begin() + 100));
    co_await std::move(writeFirstPart);
    auto sleepAfterFirstPart = Sleep(1s);
    co_await std::move(sleepAfterFirstPart);
    CO_ASSERT(gateway.Of("report").empty());  // held, not decoded

    // The session receives again only after its next write (the poller's next poll).
    const auto held = Clock::now();
    auto readNextPoll = t.Read(30s);
    auto next = co_await std::move(readNextPoll);
    CO_ASSERT(next.bytes == kPollFrame);
    EXPECT_EQ(Clock::now() - held, 9s);  // 10 s after the first poll's hand-off
    auto writeRestOfAnswer = t.Write(Bytes(answer.begin() + 100, answer.end()));
    co_await std::move(writeRestOfAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":7,"), std::string::npos);
  }());
}

// Which chunks are dropped, held or cut is the exchange's rule, tested without sockets
// (tests/server/exchange). Here: the session carries it out over a connection.
TEST_P(SessionTest, WriteEchoIsDroppedAndTheNextAnswerCounts) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    const Bytes echo{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFA};  // the unit's echo of a write
    auto writeEcho = t.Write(echo);
    co_await std::move(writeEcho);
    auto readNextPoll = t.Read(30s);
    auto next = co_await std::move(readNextPoll);
    CO_ASSERT(next.bytes == kPollFrame);
    auto writeAnswer = t.Write(StatusAnswer(5));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":5,"), std::string::npos);
    EXPECT_FALSE(Logged("处理数据失败"));
  }());
}

TEST_P(SessionTest, CrcMismatchIsDroppedAndTheNextAnswerReported) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    Bytes bad = StatusAnswer(1);
    bad[10] ^= 0x01;
    auto writeBadAnswer = t.Write(bad);
    co_await std::move(writeBadAnswer);
    auto untilCrcLogged =
        loop.Until([&] { return Logged("[DEBU] 处理数据失败:modbus: response crc '"); });
    CO_ASSERT(co_await std::move(untilCrcLogged));
    CO_ASSERT(gateway.Of("report").empty());

    auto readNextPoll = t.Read(30s);
    auto next = co_await std::move(readNextPoll);
    CO_ASSERT(next.bytes == kPollFrame);
    auto writeAnswer = t.Write(StatusAnswer(2));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    EXPECT_NE(gateway.Of("report")[0].params.find("\"power\":2,"), std::string::npos);
  }());
}

TEST_P(SessionTest, ZeroByteFrameWritesNothingAndTimesOut) {
  auto timings = Timings();
  timings.client.pollInterval = std::chrono::hours(1);  // only our own frame goes out
  StartServer(timings);
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto firstReport = RegisterAndReport(t, "T1");
    CO_ASSERT(co_await std::move(firstReport));

    const std::size_t timeoutsBefore = Count("[ERRO] 接收指令超时");
    auto submit = Submit(srv->GetClient("T1"), Frame{});
    const Error handoff = co_await std::move(submit);
    CO_ASSERT(!handoff);
    const auto handedOver = Clock::now();
    auto untilTimedOut = loop.Until([&] { return Count("[ERRO] 接收指令超时") > timeoutsBefore; });
    CO_ASSERT(co_await std::move(untilTimedOut));
    EXPECT_EQ(Clock::now() - handedOver, 5s);   // the whole answer wait
    EXPECT_TRUE(Logged("[DEBU] ----->   \n"));  // the two blanks of an empty dump
    auto readAfterTimeout = t.Read(1s);
    auto got = co_await std::move(readAfterTimeout);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.error, asio::error::timed_out);
  }());
}

TEST_P(SessionTest, NoAnswerTimesOutAndKeepsTheConnection) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    const auto polled = Clock::now();
    auto untilTimedOut = loop.Until([&] { return Logged("[ERRO] 接收指令超时"); });
    CO_ASSERT(co_await std::move(untilTimedOut));
    EXPECT_EQ(Clock::now() - polled, 5s);
    auto readNextPoll = t.Read(30s);
    auto next = co_await std::move(readNextPoll);
    EXPECT_EQ(next.bytes, kPollFrame);
    EXPECT_EQ(Clock::now() - polled, 10s);
    EXPECT_TRUE(gateway.Of("logout").empty());
  }());
}

// Server.RepeatedErrors = "collapse": a unit that answers no poll gets its first timeout in
// full, then a summary a minute, and one line when it answers again; the next run starts
// in full again. The summaries and the end line name the terminal: its identifier as the
// log shows one and its address, or only its address while it has sent nothing. The
// record in full stays as it is.
TEST_P(SessionTest, CollapsedTimeoutsAreSummedUpAMinuteAndEndWhenTheUnitAnswers) {
  auto timings = Timings();
  timings.client.collapseRepeatedErrors = true;
  StartServer(timings);
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectWithId = Connect(t, "T1\r\n");
    co_await std::move(connectWithId);
    const auto connected = Clock::now();
    Terminal silent(io);  // sends no registration packet
    auto connectSilent = Connect(silent, "");
    co_await std::move(connectSilent);
    const auto at = [](const Terminal& terminal) {
      return "127.0.0.1:" + std::to_string(terminal.local.port()) + ") \n";
    };
    const std::string named = " (terminal T1\\x0D\\x0A, " + at(t);
    // Polls at 10 s, 20 s, ...; each times out 5 s later: the first at 15 s in full, then a
    // summary at the first timeout a minute or more after the last line (75 s, 135 s).
    auto sleepThroughTimeouts = Sleep(136s);
    co_await std::move(sleepThroughTimeouts);
    EXPECT_EQ(Count("[ERRO] 接收指令超时\nStack:"), 2u);  // one for each terminal
    EXPECT_EQ(Count("[WARN] 接收指令超时 repeated 6 times" + named), 2u);
    EXPECT_EQ(Count("[WARN] 接收指令超时 repeated 6 times (unregistered terminal, " + at(silent)),
              2u);
    EXPECT_EQ(Count("接收指令超时"), 6u);

    auto readUnanswered = t.Read(1ms);  // the 13 polls so far, unanswered
    auto unanswered = co_await std::move(readUnanswered);
    CO_ASSERT(unanswered.bytes.size() == 13 * kPollFrame.size());
    auto readPoll = t.Read(10s);  // the poll at 140 s
    auto poll = co_await std::move(readPoll);
    CO_ASSERT(poll.bytes == kPollFrame);
    EXPECT_EQ(Clock::now() - connected, 140s);
    auto writeAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    EXPECT_EQ(Count("[WARN] 接收指令超时 ended: answered again after 13 in a row" + named), 1u);

    auto sleepThroughNextTimeout = Sleep(16s);  // the poll at 150 s goes unanswered
    co_await std::move(sleepThroughNextTimeout);
    EXPECT_EQ(Count("[ERRO] 接收指令超时\nStack:"), 3u);  // a new run of T1, in full
  }());
}

// The terminal goes away while the session waits for an answer: the session closes
// without a log line of its own and the close handler runs once.
enum class Goodbye { endOfStream, reset };

const char* NameOf(Goodbye g) { return g == Goodbye::reset ? "Reset" : "EndOfStream"; }
void PrintTo(Goodbye g, std::ostream* os) { *os << NameOf(g); }

class PeerGoneTest : public ServerTest,
                     public ::testing::WithParamInterface<std::tuple<Goodbye, std::size_t>> {
 protected:
  PeerGoneTest() { sessionThreads = std::get<1>(GetParam()); }
  Goodbye goodbye() const { return std::get<0>(GetParam()); }
};

TEST_P(PeerGoneTest, ClosesQuietlyOnce) {
  // The reason the session gives while its close handler runs (the devLogout is sent
  // from there, the registry entry still in place).
  std::atomic<server::CloseReason> reasonAtLogout{server::CloseReason::none};
  gateway.onCall = [&](const Call& call) {
    if (call.kind != "logout") return;
    if (auto s = srv->GetClient(call.id)) reasonAtLogout = s->CloseReason();
  };
  StartServer();
  loop.Run([&]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    auto writeAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeAnswer);
    auto readNextPoll = t.Read(30s);
    auto next = co_await std::move(readNextPoll);  // the session now waits for this poll's answer
    CO_ASSERT(next.bytes == kPollFrame);
    std::weak_ptr<server::Client> session = srv->GetClient("T1");
    if (goodbye() == Goodbye::reset) {
      t.Reset();
    } else {
      t.Close();
    }
    const auto gone = Clock::now();
    auto untilLoggedOut = loop.Until([&] { return !gateway.Of("logout").empty(); });
    CO_ASSERT(co_await std::move(untilLoggedOut));
    EXPECT_EQ(Clock::now(), gone);  // noticed at once, not at the answer deadline
    auto sleepAfterLogout = Sleep(1min);
    co_await std::move(sleepAfterLogout);
    const auto logouts = gateway.Of("logout");
    CO_ASSERT(logouts.size() == 1);
    EXPECT_EQ(logouts[0].code, kDeviceCode);
    EXPECT_EQ(logouts[0].id, "T1");
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
    EXPECT_EQ(Count("[DEBU] 客户端断开:T1"), 1u);
    EXPECT_EQ(reasonAtLogout.load(), goodbye() == Goodbye::reset
                                         ? server::CloseReason::connectionReset
                                         : server::CloseReason::endOfStream);
    EXPECT_FALSE(Logged("读取数据发生错误"));
    EXPECT_FALSE(Logged("[ERRO]"));
    // Both of its tasks have ended: the send loop at once, the poller within its wait.
    EXPECT_TRUE(session.expired());
  }());
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerGoneTest,
                         ::testing::Combine(::testing::Values(Goodbye::endOfStream, Goodbye::reset),
                                            ::testing::Values(1, 2)),
                         [](const auto& info) {
                           const std::size_t threads = std::get<1>(info.param);
                           return std::string(NameOf(std::get<0>(info.param))) +
                                  (threads == 1 ? "OneThread" : "TwoThreads");
                         });

TEST_P(SessionTest, UnregisteredTerminalThatLeftIsNoticedAtTheFirstPoll) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectWithoutId = Connect(t, "");
    co_await std::move(connectWithoutId);
    const auto connected = Clock::now();
    t.Close();
    auto sleepBeforeFirstPoll = Sleep(10s - 1ms);
    co_await std::move(sleepBeforeFirstPoll);
    CO_ASSERT(!Logged("客户端断开"));
    auto untilCloseLogged = loop.Until([&] { return Logged("[DEBU] 客户端断开: \n"); });
    CO_ASSERT(co_await std::move(untilCloseLogged));
    EXPECT_EQ(Clock::now() - connected, 10s);
    EXPECT_TRUE(gateway.Calls().empty());
  }());
}

TEST_P(SessionTest, RegisteredThenGoneBeforeThePollIsAnnouncedThenGone) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectWithId = Connect(t, "T9");
    co_await std::move(connectWithId);
    const auto connected = Clock::now();
    auto sleepBeforeClose = Sleep(1s);
    co_await std::move(sleepBeforeClose);
    t.Close();
    auto untilLoginAndLogout = loop.Until([&] { return gateway.Calls().size() == 2; });
    CO_ASSERT(co_await std::move(untilLoginAndLogout));
    EXPECT_EQ(Clock::now() - connected, 10s);  // both at the first poll
    const auto calls = gateway.Calls();
    EXPECT_EQ(calls[0].kind, "login");
    EXPECT_EQ(calls[1].kind, "logout");
    EXPECT_EQ(calls[1].id, "T9");
    EXPECT_EQ(srv->GetClient("T9"), nullptr);
  }());
}

TEST_P(SessionTest, WriteFailureLogsWithTheContextAndCloses) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto firstReport = RegisterAndReport(t, "T1");
    CO_ASSERT(co_await std::move(firstReport));
    t.Reset();  // the next poll's write meets the reset
    auto untilWriteFailed = loop.Until([&] { return Logged("[ERRO] 指令发送失败:"); }, 30s);
    CO_ASSERT(co_await std::move(untilWriteFailed));
    EXPECT_TRUE(Logged("[ERRO] context.Background "));
    auto untilLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 1; });
    CO_ASSERT(co_await std::move(untilLoggedOut));
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
  }());
}

// One unit operation to its end, as the command dispatch runs it (on the session's thread:
// SpawnOnSession).
asio::awaitable<Error> setTemp(std::shared_ptr<server::Client> c) {
  auto op = c->SetTemp(25);
  co_return co_await std::move(op);
}

// A terminal that stops reading: once the socket's buffers are full the session's write
// waits, and so would every hand-off behind it, and with them the one task that runs
// the platform's commands. The write's deadline closes the session as a failed write
// does: the command for that unit ends, and the next command, for another unit, goes
// through.
TEST_P(SessionTest, TerminalThatStopsReadingHoldsUpNoCommand) {
  auto timings = Timings();
  timings.client.pollInterval = std::chrono::hours(1);  // only the first poll, to register
  StartServer(timings);
  ASSERT_FALSE(log::SetLevelString("INFO"));  // no hex dump of the flood below
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal stalled(io), other(io);
    auto connectStalled = stalled.Connect(srv->ListenPort(), "127.0.0.1", 4096);
    co_await std::move(connectStalled);
    const Bytes id{'T', '1'};
    auto writeStalledId = stalled.Write(id);
    co_await std::move(writeStalledId);
    auto readFirstPoll = stalled.Read(30s);
    auto first = co_await std::move(readFirstPoll);
    CO_ASSERT(first.bytes == kPollFrame);
    auto untilStalledFiled = loop.Until([&] { return srv->GetClient("T1") != nullptr; });
    CO_ASSERT(co_await std::move(untilStalledFiled));
    auto registrationOfOther = Register(other, "T2");
    CO_ASSERT(co_await std::move(registrationOfOther));
    auto session = srv->GetClient("T1");

    // More than the socket buffers of both sides hold; the terminal reads none of it.
    auto submit = Submit(session, Frame(8 << 20, 0x55));
    const Error flood = co_await std::move(submit);
    CO_ASSERT(!flood);
    const auto handedOver = Clock::now();
    std::optional<Error> stalledResult;
    SpawnOnSession(session, setTemp(session), stalledResult);
    auto untilStalledCommandEnded = loop.Until([&] { return stalledResult.has_value(); });
    CO_ASSERT(co_await std::move(untilStalledCommandEnded));
    EXPECT_EQ(Clock::now() - handedOver, 5s);  // the write's deadline
    EXPECT_EQ(*stalledResult, server::ErrSessionClosed());
    const std::string timedOut = asio::error_code(asio::error::timed_out).message();
    EXPECT_TRUE(Logged("[ERRO] context.Background " + timedOut + "\nStack:"));
    EXPECT_TRUE(Logged("[ERRO] 指令发送失败:" + timedOut + "\nStack:"));
    auto untilStalledLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 1; });
    CO_ASSERT(co_await std::move(untilStalledLoggedOut));
    EXPECT_EQ(gateway.Of("logout")[0].id, "T1");
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
    metrics::TerminalDetail unit;
    CO_ASSERT(terminals.Find("T1", unit));
    EXPECT_EQ(unit.row.closeReason, metrics::CloseReason::WriteDeadline);

    std::optional<Error> otherResult;
    auto other2 = srv->GetClient("T2");
    SpawnOnSession(other2, setTemp(other2), otherResult);
    auto readCommandWrite = other.Read(1s);
    auto write = co_await std::move(readCommandWrite);
    CO_ASSERT(write.bytes ==
              (Bytes{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44}));
    const Bytes echo{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0xE1, 0xFA};
    auto writeEcho = other.Write(echo);
    co_await std::move(writeEcho);
    auto readPoll = other.Read(1s);
    auto poll = co_await std::move(readPoll);
    CO_ASSERT(poll.bytes == kPollFrame);
    auto untilOtherCommandEnded = loop.Until([&] { return otherResult.has_value(); }, 1s);
    CO_ASSERT(co_await std::move(untilOtherCommandEnded));
    EXPECT_FALSE(*otherResult) << otherResult->Text();
  }());
}

// An exception out of the send loop must not leave the session filed with no loop to
// take its frames: it closes as after a receive error, and hand-offs fail at once.
TEST_P(SessionTest, SendLoopEndedByAnExceptionClosesTheSession) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    auto session = srv->GetClient("T1");
    gateway.throwOnReport = true;
    auto writeAnswer = t.Write(StatusAnswer(1));
    co_await std::move(writeAnswer);
    const auto answered = Clock::now();
    auto untilLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 1; });
    CO_ASSERT(co_await std::move(untilLoggedOut));
    // The receive ends 1 ms after the answer (a full first read waits that long for more);
    // the report throws and the session closes then.
    const auto closed = Clock::now();
    EXPECT_EQ(closed - answered, 1ms);
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
    EXPECT_TRUE(Logged("[ERRO] session T1 ended by an exception: report failed; closing it"));
    auto checkCloseFired = CloseFired(session);
    const bool fired = co_await std::move(checkCloseFired);
    EXPECT_TRUE(fired);
    std::optional<Error> result;
    SpawnOnSession(session, setTemp(session), result);
    auto untilCommandEnded = loop.Until([&] { return result.has_value(); });
    CO_ASSERT(co_await std::move(untilCommandEnded));
    EXPECT_EQ(Clock::now(), closed);  // the hand-off failed at once
    EXPECT_EQ(*result, server::ErrSessionClosed());
    auto readEnd = t.Read(1s);
    auto end = co_await std::move(readEnd);  // the terminal sees its connection end
    EXPECT_EQ(end.error, asio::error::eof);
  }());
}

TEST_P(SessionTest, SubmitOnAClosedSessionFailsAtOnce) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    auto session = srv->GetClient("T1");
    const auto before = Clock::now();
    auto onSession = [](std::shared_ptr<server::Client> s) -> asio::awaitable<Error> {
      s->FireClose();
      s->FireClose();  // a second firing does nothing
      EXPECT_TRUE(s->CloseFired());
      auto handoff = s->Submit(Frame{0x01});
      co_return co_await std::move(handoff);
    }(session);
    auto runOnSession = OnSession(session, std::move(onSession));
    const Error err = co_await std::move(runOnSession);
    EXPECT_EQ(err, server::ErrSessionClosed());
    EXPECT_EQ(Clock::now(), before);
  }());
}

TEST_P(SessionTest, WaitingProducerWakesWhenTheSessionCloses) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));  // the loop is busy with the first poll's exchange
    auto session = srv->GetClient("T1");
    std::optional<Error> result;
    SpawnOnSession(
        session,
        [](std::shared_ptr<server::Client> s) -> asio::awaitable<Error> {
          auto handoff = s->Submit(Frame{0x02, 0x10});
          co_return co_await std::move(handoff);
        }(session),
        result);
    auto sleepBehindExchange = Sleep(4s);
    co_await std::move(sleepBehindExchange);
    CO_ASSERT(!result.has_value());  // still waiting behind the exchange in progress
    auto fire = [](std::shared_ptr<server::Client> s) -> asio::awaitable<bool> {
      s->FireClose();
      co_return true;
    }(session);
    auto fireOnSession = OnSession(session, std::move(fire));
    co_await std::move(fireOnSession);
    const auto fired = Clock::now();
    auto untilProducerWoke = loop.Until([&] { return result.has_value(); });
    CO_ASSERT(co_await std::move(untilProducerWoke));
    EXPECT_EQ(Clock::now(), fired);
    EXPECT_EQ(*result, server::ErrSessionClosed());
  }());
}

TEST_P(SessionTest, EndlessStreamIsTakenInBoundedReceives) {
  auto timings = Timings();
  timings.client.pollInterval = 300ms;  // a few polls within a short stream
  timings.client.burstGap = 50ms;       // longer than any pause of the stream below
  StartServer(timings);
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    bool streaming = true;
    asio::co_spawn(
        io,
        [](Terminal& term, bool& on) -> asio::awaitable<void> {
          const Bytes chunk(256, 0x55);
          while (on) {
            auto writeChunk = term.Write(chunk);
            if (co_await std::move(writeChunk)) co_return;
            auto sleepBetweenChunks = Sleep(10ms);
            co_await std::move(sleepBetweenChunks);
          }
        }(t, streaming),
        asio::detached);
    // Every receive ends at the bound, so the session goes on writing its polls.
    int polls = 0;
    const auto end = Clock::now() + 5s;
    while (polls < 2 && Clock::now() < end) {
      auto readPolls = t.Read(100ms);
      auto got = co_await std::move(readPolls);
      for (std::size_t i = 0; i + kPollFrame.size() <= got.bytes.size(); ++i)
        if (std::equal(kPollFrame.begin(), kPollFrame.end(), got.bytes.begin() + i)) ++polls;
    }
    streaming = false;
    EXPECT_GE(polls, 2);
    std::size_t longest = 0;
    for (const auto& r : logs.Records())
      if (auto at = r.find("收到数据："); at != std::string::npos)
        longest = std::max(longest, r.size() - at);
    EXPECT_GT(longest, 0u);
    EXPECT_LE(longest, std::string("收到数据：").size() + 2 * 4096 + 2);
    auto sleepUntilStreamStops = Sleep(100ms);
    co_await std::move(sleepUntilStreamStops);
  }());
}

// Server.RegisterWithin: what the terminal sends, and whether and when its connection is
// closed for want of a registration packet (never announced, counted, logged).
enum class Sends { nothing, packetAtOnce, packetAfterTheFirstPoll };

struct RegisterCase {
  const char* name;
  std::chrono::seconds within;  // 0: off
  Sends sends;
  std::optional<std::chrono::seconds> closedAt;  // since the connection; none: kept
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterWithinTest : public ServerTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterWithinTest, ClosesOnlyTerminalsWhosePacketHasNotArrived) {
  const RegisterCase& c = GetParam();
  auto timings = Timings();
  timings.client.registerWithin = c.within;
  StartServer(timings);
  loop.Run([&]() -> asio::awaitable<void> {
    const uint64_t closedBefore = metrics::Gateway().terminalsNotRegistered.Value();
    Terminal t(io);
    auto connect = Connect(t, c.sends == Sends::packetAtOnce ? "T1" : "");
    co_await std::move(connect);
    const auto connected = Clock::now();
    if (c.sends == Sends::packetAfterTheFirstPoll) {
      auto readFirstPoll = t.Read(30s);
      auto first = co_await std::move(readFirstPoll);
      CO_ASSERT(first.bytes == kPollFrame);
      auto sleepBeforePacket = Sleep(2s);
      co_await std::move(sleepBeforePacket);
      auto writeId = t.Write(Bytes{'T', '1'});
      co_await std::move(writeId);
    }
    // Whatever comes until the end of the stream, or a minute.
    tcp::Received got;
    while (!got.error && Clock::now() - connected < 1min) {
      auto read = t.Read(1min - (Clock::now() - connected));
      got = co_await std::move(read);
    }
    const uint64_t closed = metrics::Gateway().terminalsNotRegistered.Value() - closedBefore;
    const std::string record =
        "[WARN] closed terminal 127.0.0.1:" + std::to_string(t.local.port()) +
        ": no registration packet within " + std::to_string(c.within.count()) + " s \n";
    if (c.closedAt) {
      EXPECT_EQ(got.error, asio::error::eof);
      EXPECT_EQ(Clock::now() - connected, *c.closedAt);
      EXPECT_TRUE(gateway.Calls().empty());  // never announced
      EXPECT_EQ(closed, 1u);
      EXPECT_EQ(Count(record), 1u);
      EXPECT_TRUE(Logged("[DEBU] 客户端断开: \n"));
    } else {
      EXPECT_EQ(got.error, asio::error::timed_out);  // still open after a minute
      EXPECT_EQ(closed, 0u);
      EXPECT_FALSE(Logged("no registration packet"));
      if (c.sends != Sends::nothing) {
        EXPECT_EQ(gateway.Of("login").size(), 1u);
        EXPECT_NE(srv->GetClient("T1"), nullptr);
      }
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterWithinTest,
    ::testing::Values(RegisterCase{"SilentTerminalIsClosedAtTheTime", 5s, Sends::nothing, 5s},
                      RegisterCase{"WaitingPacketHasArrivedAndIsAnnouncedAtTheFirstPoll", 5s,
                                   Sends::packetAtOnce, std::nullopt},
                      RegisterCase{"SilentPastTheFirstPollIsClosedAtTheTime", 15s, Sends::nothing,
                                   15s},
                      RegisterCase{"PacketAfterTheFirstPollIsInTime", 15s,
                                   Sends::packetAfterTheFirstPoll, std::nullopt},
                      RegisterCase{"OffKeepsASilentTerminal", 0s, Sends::nothing, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Many terminals closed in the same second: each counted, one record.
TEST_F(ServerTest, ClosesForWantOfAPacketAreLoggedAtMostOnceASecond) {
  auto timings = Timings();
  timings.client.registerWithin = 5s;
  StartServer(timings);
  loop.Run([this]() -> asio::awaitable<void> {
    const uint64_t closedBefore = metrics::Gateway().terminalsNotRegistered.Value();
    const std::size_t recordsBefore = Count("no registration packet within");
    std::vector<std::unique_ptr<Terminal>> silent;
    for (int i = 0; i < 5; ++i) {
      silent.push_back(std::make_unique<Terminal>(io));
      auto connect = Connect(*silent.back(), "");
      co_await std::move(connect);
    }
    auto untilClosed = loop.Until(
        [&] { return metrics::Gateway().terminalsNotRegistered.Value() - closedBefore == 5; }, 10s);
    CO_ASSERT(co_await std::move(untilClosed));
    EXPECT_EQ(Count("no registration packet within") - recordsBefore, 1u);
    EXPECT_TRUE(gateway.Calls().empty());
    // The next one, seconds later, is logged again, with the closes it stands for.
    Terminal late(io);
    auto connectLate = Connect(late, "");
    co_await std::move(connectLate);
    auto untilLateClosed = loop.Until(
        [&] { return metrics::Gateway().terminalsNotRegistered.Value() - closedBefore == 6; }, 10s);
    CO_ASSERT(co_await std::move(untilLateClosed));
    EXPECT_EQ(Count("no registration packet within") - recordsBefore, 2u);
    EXPECT_TRUE(Logged("no registration packet within 5 s; 5 such since the last record \n"));
  }());
}

INSTANTIATE_TEST_SUITE_P(Threads, SessionTest, ::testing::Values(1, 2), ThreadsName);

}  // namespace
}  // namespace ahu::testing
