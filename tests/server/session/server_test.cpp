// The device server: listening, the client registry, Stop.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "tests/base/tcp/pair.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using DeviceServerTest = ThreadsTest;

// The level is raised to WARN before the start, so the line can only appear if it bypasses the
// level filter. It must occur exactly once and carry neither an INFO nor a DEBU tag. The address
// shows port 0, the port asked for, not the one the system picks.
TEST_P(DeviceServerTest, StartLineIsPrintedWhateverTheLevel) {
  // A false result means the level was accepted, as with the Error values elsewhere here.
  ASSERT_FALSE(log::SetLevelString("WARN"));
  StartServer();
  const std::string line = "服务端启动[127.0.0.1:0] \n";
  ASSERT_EQ(Count(line), 1u);
  for (const auto& r : logs.Records()) {
    if (r.find(line) == std::string::npos) continue;
    EXPECT_EQ(r.find("[INFO]"), std::string::npos) << r;
    EXPECT_EQ(r.find("[DEBU]"), std::string::npos) << r;
  }
}

// The acceptor binds port 0 to get a free port from the system and stays open to the end of the
// test, so the server's own bind to that port has to fail.
TEST_P(DeviceServerTest, PortInUseIsLoggedAndReturned) {
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  srv = server::NewServer({}, "127.0.0.1", port, gateway, Timings());
  SpawnStart();
  // started stays empty while Start runs and takes its Error when Start ends; a value that tests
  // true is a failure. Both steps matter: first that Start ended, then that it ended with an
  // error.
  ASSERT_TRUE(loop.RunUntil([&] { return started.has_value(); }));
  ASSERT_TRUE(*started);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(started->Text().find(address), std::string::npos) << started->Text();
  EXPECT_NE(started->Text().find("Address already in use"), std::string::npos) << started->Text();
  // The returned text and the logged text must agree, so the ERRO record is looked up by the
  // Error's own text.
  EXPECT_TRUE(Logged("[ERRO] " + started->Text()));
}

// The brackets belong to the listen address only: the terminal connects to plain ::1, while the
// accept record shows the peer in brackets again.
TEST_P(DeviceServerTest, BracketedIPv6AddressListens) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  StartServer(Timings(), "[::1]");
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto connectOverIPv6 = t.Connect(srv->ListenPort(), "::1");
    co_await std::move(connectOverIPv6);
    auto untilAcceptLogged =
        loop.Until([&] { return Logged("新的设备接入:[::1]:" + std::to_string(t.local.port())); });
    CO_ASSERT(co_await std::move(untilAcceptLogged));
  }());
}

// Without brackets the colons of the address cannot be told from the one before the port, so Start
// has to fail with an error instead of listening.
TEST_P(DeviceServerTest, IPv6AddressWithoutBracketsFails) {
  srv = server::NewServer({}, "::1", 0, gateway, Timings());
  SpawnStart();
  ASSERT_TRUE(loop.RunUntil([&] { return started.has_value(); }));
  ASSERT_TRUE(*started);
  EXPECT_NE(started->Text().find("too many colons"), std::string::npos) << started->Text();
  EXPECT_TRUE(Logged("[ERRO] " + started->Text()));
}

TEST_P(DeviceServerTest, GetClientFindsOnlyFiledIdentifiers) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "Dev-1");
    CO_ASSERT(co_await std::move(registration));
    EXPECT_NE(srv->GetClient("Dev-1"), nullptr);
    EXPECT_EQ(srv->GetClient("dev-1"), nullptr);  // exact bytes, case included
    EXPECT_EQ(srv->GetClient(""), nullptr);
  }());
}

// Two live sessions share one identifier and the entry belongs to the later one, second. The close
// of the older must neither remove that entry nor announce a logout; only the close of the last
// session does both.
TEST_P(DeviceServerTest, SameIdentifierOlderSessionClosingLeavesTheNewer) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal older(io), newer(io);
    auto registrations = RegisterTwice(older, newer, "T1");
    auto [first, second] = co_await std::move(registrations);
    CO_ASSERT(first && second);
    EXPECT_EQ(gateway.Of("login").size(), 2u);

    // The older terminal leaves while its session waits for an answer.
    auto readOlderPoll = older.Read(30s);
    // Taking the poll off the connection first ensures that the session is waiting for an answer,
    // so its pending receive sees the close without waiting for another poll.
    auto poll = co_await std::move(readOlderPoll);
    CO_ASSERT(poll.bytes == kPollFrame);
    older.Close();
    auto untilOlderClosed = loop.Until([&] { return Count("客户端断开:T1") == 1; });
    CO_ASSERT(co_await std::move(untilOlderClosed));
    // A logout sent wrongly after the close record would show within this extra second; checking
    // at once could miss it.
    auto sleepAfterOlderClosed = Sleep(1s);
    co_await std::move(sleepAfterOlderClosed);
    EXPECT_TRUE(gateway.Of("logout").empty());
    EXPECT_EQ(srv->GetClient("T1"), second);  // still reachable for commands

    auto readNewerPoll = newer.Read(30s);
    auto nextPoll = co_await std::move(readNewerPoll);
    CO_ASSERT(nextPoll.bytes == kPollFrame);
    newer.Close();
    auto untilLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 1; });
    CO_ASSERT(co_await std::move(untilLoggedOut));
    EXPECT_EQ(gateway.Of("logout")[0].id, "T1");
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
  }());
}

// The reverse order of closing: the entry must fall back to the older session, whose Replaced flag
// is cleared again, and the older one must then work in full, polling, reporting and logging out.
TEST_P(DeviceServerTest, SameIdentifierNewerSessionClosingHandsTheEntryToTheOlder) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal older(io), newer(io);
    auto registrations = RegisterTwice(older, newer, "T1");
    auto [first, second] = co_await std::move(registrations);
    CO_ASSERT(first && second);
    EXPECT_TRUE(first->Replaced());
    EXPECT_FALSE(srv->GetClient("T1")->Replaced());

    // The newer terminal leaves: the older session, still polling, gets the entry back
    // and the sub-device stays announced.
    newer.Close();
    // The limit is 30 s because a session that is between polls may notice the close only at its
    // next poll, up to 10 s later.
    auto untilNewerClosed = loop.Until([&] { return Count("客户端断开:T1") == 1; }, 30s);
    CO_ASSERT(co_await std::move(untilNewerClosed));
    EXPECT_TRUE(gateway.Of("logout").empty());
    EXPECT_EQ(srv->GetClient("T1"), first);
    EXPECT_FALSE(first->Replaced());
    auto readOlderPoll = older.Read(30s);
    auto poll = co_await std::move(readOlderPoll);
    CO_ASSERT(poll.bytes == kPollFrame);
    auto writeAnswer = older.Write(StatusAnswer(3));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    CO_ASSERT(co_await std::move(untilReported));
    EXPECT_EQ(gateway.Of("report")[0].id, "T1");

    older.Close();
    auto untilLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 1; }, 30s);
    CO_ASSERT(co_await std::move(untilLoggedOut));
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
    // A minute spans several poll intervals, so a second logout from a late close path would be
    // seen by the count below.
    auto sleepAfterLogout = Sleep(1min);
    co_await std::move(sleepAfterLogout);
    EXPECT_EQ(gateway.Of("logout").size(), 1u);
  }());
}

// Many connections of one identifier, opening and closing in a shuffled order, one at a
// time and in bursts: while any of them lives, the platform sees no devLogout and the
// entry is the latest registered of the live ones; when the last has gone, one devLogout.
TEST_P(DeviceServerTest, StormOfOneIdentifierLogsOutOnlyAfterTheLast) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    // The shared pointer keeps each session object alive while it is listed, so comparing pointers
    // identifies a session: no new one can take the address of a listed one.
    struct Live {
      std::unique_ptr<Terminal> terminal;
      std::shared_ptr<server::Client> session;
    };
    // The order carries the expectation: the last element must hold the registry entry and the
    // ones before it must be marked as replaced. Insertions go to the end and removals keep the
    // order of the rest.
    std::vector<Live> live;  // in the order they registered
    std::size_t logins = 0, closes = 0;
    // The seed is fixed, so each run draws the same sequence of openings and closes and a failure
    // can be repeated.
    std::mt19937 random(19);

    auto isLive = [&](const std::shared_ptr<server::Client>& s) {
      return std::any_of(live.begin(), live.end(), [&](const Live& l) { return l.session == s; });
    };
    // Checks the registry and the platform against the live sessions.
    auto check = [&](const char* after) {
      SCOPED_TRACE(after);
      if (live.empty()) {
        EXPECT_EQ(srv->GetClient("T1"), nullptr);
        // Exactly one logout is right here because the list runs empty only once in the loop
        // below: while openings remain, a close is chosen only with at least two sessions live,
        // which leaves one.
        EXPECT_EQ(gateway.Of("logout").size(), 1u);
        return;
      }
      EXPECT_EQ(srv->GetClient("T1"), live.back().session);
      EXPECT_TRUE(gateway.Of("logout").empty());
      // With three live sessions, indexes 0 and 1 give 1 < 3 and 2 < 3, so both must be replaced;
      // index 2 gives 3 < 3, so the latest must not be.
      for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i].session->Replaced(), i + 1 < live.size()) << i;
      }
    };

    constexpr int kOpenings = 40;
    // Only the opening branch advances the counter. After the 40th opening the loop goes on with
    // closes alone until no session is left.
    for (int opened = 0; opened < kOpenings || !live.empty();) {
      // Below two live sessions it opens without drawing a number; otherwise about two draws in
      // three open, so the list tends to grow while it is shuffled.
      const bool open = opened < kOpenings && (live.size() < 2 || random() % 3 != 0);
      if (open) {
        auto t = std::make_unique<Terminal>(io);
        auto connect = Connect(*t, "T1");
        co_await std::move(connect);
        auto readFirstPoll = t->Read(30s);
        auto first = co_await std::move(readFirstPoll);
        CO_ASSERT(first.bytes == kPollFrame);
        ++logins;
        // The login count alone does not show whose session the entry holds. Requiring one that is
        // not yet listed keeps an older session from being recorded as the new one.
        auto untilFiled = loop.Until([&] {
          auto s = srv->GetClient("T1");
          return gateway.Of("login").size() == logins && s != nullptr && !isLive(s);
        });
        CO_ASSERT(co_await std::move(untilFiled));
        live.push_back({std::move(t), srv->GetClient("T1")});
        ++opened;
        check("an opening");
        continue;
      }
      const std::size_t leaving = random() % live.size();
      live[leaving].terminal->Close();
      ++closes;
      // The log count runs over the whole test, so it is compared with the running total of
      // closes. The list is changed only after the session has really ended.
      auto untilClosed = loop.Until([&] { return Count("客户端断开:T1") == closes; }, 30s);
      CO_ASSERT(co_await std::move(untilClosed));
      // erase moves the later elements down and keeps their order; swapping with the last element
      // would break the rule that the back is the latest registered.
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(leaving));
      check("a close");
    }

    // A burst beside one session that stays: twenty connections of the identifier at
    // once, all gone again at once.
    Terminal anchor(io);
    auto registerAnchor = Register(anchor, "T1");
    CO_ASSERT(co_await std::move(registerAnchor));
    auto anchorSession = srv->GetClient("T1");
    // The counts start from the present state since the first part has left its own records: 40
    // logins plus the anchor's make 41, so the wait below ends at 61.
    const std::size_t loginsBefore = gateway.Of("login").size();
    std::vector<std::unique_ptr<Terminal>> burst;
    for (int i = 0; i < 20; ++i) {
      burst.push_back(std::make_unique<Terminal>(io));
      auto connect = Connect(*burst.back(), "T1");
      co_await std::move(connect);
    }
    auto untilBurstFiled =
        loop.Until([&] { return gateway.Of("login").size() == loginsBefore + 20; }, 30s);
    CO_ASSERT(co_await std::move(untilBurstFiled));
    // The burst's sessions may register in any order, so the test only asks that one of them, not
    // the anchor, holds the entry.
    EXPECT_NE(srv->GetClient("T1"), anchorSession);
    const std::size_t closesBefore = Count("客户端断开:T1");
    // All are closed without waiting in between, so the entry may pass through sessions that are
    // about to end themselves; it must still come to rest at the anchor.
    for (auto& t : burst) t->Close();
    auto untilBurstClosed =
        loop.Until([&] { return Count("客户端断开:T1") == closesBefore + 20; }, 30s);
    CO_ASSERT(co_await std::move(untilBurstClosed));
    EXPECT_EQ(srv->GetClient("T1"), anchorSession);
    EXPECT_FALSE(anchorSession->Replaced());
    EXPECT_EQ(gateway.Of("logout").size(), 1u);  // the one of the first part's end
    anchor.Close();
    auto untilLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 2; }, 30s);
    CO_ASSERT(co_await std::move(untilLoggedOut));
    EXPECT_EQ(srv->GetClient("T1"), nullptr);
  }());
}

// Stop reaches the sessions that a later registration replaced as well.
TEST_P(DeviceServerTest, StopSignalsEverySessionOfAnIdentifier) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal older(io), newer(io);
    auto registrations = RegisterTwice(older, newer, "T1");
    auto [first, second] = co_await std::move(registrations);
    CO_ASSERT(first && second);
    srv->Stop();
    // first is no longer the one GetClient returns, so it is reached here through the pointer kept
    // from registration.
    for (const auto& session : {first, second}) {
      auto checkCloseFired = CloseFired(session);
      const bool fired = co_await std::move(checkCloseFired);
      EXPECT_TRUE(fired);
    }
    EXPECT_TRUE(gateway.Of("logout").empty());
  }());
}

// The first poll has been answered, so the session is idle between polls when Stop comes. Start
// ends, the close signal fires and hand-offs are refused, yet the connection and the registry
// entry remain.
TEST_P(DeviceServerTest, StopWhileWaitingForAFrameEndsTheSession) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto firstReport = RegisterAndReport(t, "T1");
    CO_ASSERT(co_await std::move(firstReport));
    std::weak_ptr<server::Client> session = srv->GetClient("T1");

    srv->Stop();
    auto untilStartEnded = loop.Until([&] { return started.has_value(); });
    CO_ASSERT(co_await std::move(untilStartEnded));
    EXPECT_TRUE(*started);  // the accept error
    auto stopped = srv->GetClient("T1");
    auto checkCloseFired = CloseFired(stopped);
    const bool fired = co_await std::move(checkCloseFired);
    EXPECT_TRUE(fired);
    auto submit = Submit(stopped, Frame{0x01});
    const Error handoff = co_await std::move(submit);
    EXPECT_EQ(handoff, server::ErrSessionClosed());

    // Nothing more is written, not even the poll due 10 s after the last; the connection
    // stays open; no devLogout; entry kept.
    auto readAfterStop = t.Read(1min);
    auto got = co_await std::move(readAfterStop);
    // The read ends by its own one-minute limit; an end of stream would mean that the server had
    // closed the connection.
    EXPECT_EQ(got.error, asio::error::timed_out);
    EXPECT_TRUE(gateway.Of("logout").empty());
    EXPECT_NE(srv->GetClient("T1"), nullptr);
    EXPECT_FALSE(Logged("客户端断开"));
  }());
}

// Here Stop meets a session in the middle of an exchange. Register has already taken the first
// poll, so any byte read in the next minute, which covers the poll due 10 s after it, would be a
// further poll.
TEST_P(DeviceServerTest, StopWhileWaitingForAnAnswerEndsAtTheDeadline) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    srv->Stop();  // the session is waiting for the answer to its first poll
    // The loop ends at the reply deadline: no further poll reaches the terminal.
    auto readAfterStop = t.Read(1min);
    auto got = co_await std::move(readAfterStop);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.error, asio::error::timed_out);
    EXPECT_TRUE(gateway.Of("logout").empty());
  }());
}

// Two causes of ending meet, the stop signal and the end of the stream. The close handling must
// still run, and only once: one disconnect record and one logout, even a minute later.
TEST_P(DeviceServerTest, ReceiveFailingAfterStopStillClosesOnce) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));
    srv->Stop();
    t.Close();  // the receive under way reports the end of the stream
    auto untilLoggedOut = loop.Until([&] { return gateway.Of("logout").size() == 1; });
    CO_ASSERT(co_await std::move(untilLoggedOut));
    auto sleepAfterLogout = Sleep(1min);
    co_await std::move(sleepAfterLogout);
    EXPECT_EQ(Count("客户端断开:T1"), 1u);
    EXPECT_EQ(gateway.Of("logout").size(), 1u);
  }());
}

TEST_P(DeviceServerTest, StopSignalsOnlyRegisteredSessions) {
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal silent(io);
    auto connectSilent = Connect(silent, "T2");  // not polled before Stop, so never registers
    co_await std::move(connectSilent);
    // The accept must be seen before Stop; otherwise the listener could close first and the test
    // would not cover an accepted but unregistered session.
    auto untilAccepted = loop.Until([&] { return Count("新的设备接入") == 1; });
    CO_ASSERT(co_await std::move(untilAccepted));
    srv->Stop();
    auto untilStartEnded = loop.Until([&] { return started.has_value(); });
    CO_ASSERT(co_await std::move(untilStartEnded));
    EXPECT_EQ(srv->GetClient("T2"), nullptr);
  }());
}

// An early Stop does not bar a later Start: the server listens afterwards, and a second Stop is
// needed to end it. ListenPort is 0 until there is a listener, which makes it the sign to wait
// for.
TEST_P(DeviceServerTest, StopBeforeStartOnlySignals) {
  srv = server::NewServer({}, "127.0.0.1", 0, gateway, Timings());
  srv->Stop();  // no listener yet: nothing to close, nothing fails
  EXPECT_EQ(srv->ListenPort(), 0);
  SpawnStart();
  ASSERT_TRUE(loop.RunUntil([&] { return srv->ListenPort() != 0; }));
  srv->Stop();
  ASSERT_TRUE(loop.RunUntil([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);
}

TEST_P(DeviceServerTest, SecondStartFailsAndLeavesTheFirstListening) {
  StartServer();
  std::optional<Error> second;
  // The second Start has its own result variable, so that started still tells whether the first
  // one is running: it must stay empty.
  asio::co_spawn(io, srv->Start(), [&](std::exception_ptr, Error err) { second = err; });
  ASSERT_TRUE(loop.RunUntil([&] { return second.has_value(); }));
  EXPECT_EQ(second->Text(), "server already started");
  EXPECT_FALSE(started.has_value());
  EXPECT_NE(srv->ListenPort(), 0);
}

// With io threads of their own the sessions go to them in turn, none to the listener's,
// and each session's work runs on its own thread.
TEST_F(ServerTest, SessionsGoToTheIoThreadsInTurn) {
  // Set before StartServer, which brings the threads up. Six sessions over three threads must give
  // two each.
  sessionThreads = 3;
  StartServer();
  loop.Run([this]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Terminal>> terminals;
    std::map<const asio::io_context*, int> perContext;
    for (int i = 0; i < 6; ++i) {
      terminals.push_back(std::make_unique<Terminal>(io));
      auto registration = Register(*terminals.back(), "T" + std::to_string(i));
      CO_ASSERT(co_await std::move(registration));
      auto session = srv->GetClient("T" + std::to_string(i));
      const asio::any_io_executor executor = session->Executor();
      // target returns null if the executor is of another type, so the session's executor has to
      // be a plain io_context one for its context to be read.
      const auto* context = executor.target<asio::io_context::executor_type>();
      CO_ASSERT(context != nullptr);
      ++perContext[&context->context()];
      // The session is passed as a parameter and not captured: the coroutine keeps its parameters,
      // while captures would go with the temporary lambda before the coroutine runs.
      auto onItsThread = [](std::shared_ptr<server::Client> s) -> asio::awaitable<bool> {
        co_return s->Executor().target<asio::io_context::executor_type>()->running_in_this_thread();
      }(session);
      auto checkOnItsThread = OnSession(session, std::move(onItsThread));
      const bool there = co_await std::move(checkOnItsThread);
      EXPECT_TRUE(there);
    }
    EXPECT_EQ(perContext.size(), 3u);
    EXPECT_FALSE(perContext.contains(&io));
    for (const auto& [context, sessions] : perContext) EXPECT_EQ(sessions, 2);
  }());
}

// Server.RepeatedErrors and Server.RegisterWithin as the gateway reads them: "collapse" in
// any letter case, else off; seconds above 0 (at most a day), else no limit.
TEST_F(ServerTest, SettingsAreReadFromTheConfiguration) {
  // Each case pairs configuration lines with the settings expected. A quoted number counts as a
  // number, \"45\" giving 45 s; 0 and -5 turn the limit off; 100000 is cut to 86400 s, one day.
  const struct {
    const char* lines;
    bool collapse;
    std::chrono::seconds registerWithin;
  } cases[] = {
      {"", false, 0s},
      {"RepeatedErrors = \"collapse\"\n", true, 0s},
      {"RepeatedErrors = \"Collapse\"\n", true, 0s},
      {"RepeatedErrors = \"collapsed\"\n", false, 0s},
      {"RepeatedErrors = \"\"\n", false, 0s},
      {"RepeatedErrors = true\n", false, 0s},
      {"RegisterWithin = 30\n", false, 30s},
      {"RegisterWithin = \"45\"\nRepeatedErrors = \"collapse\"\n", true, 45s},
      {"RegisterWithin = 0\n", false, 0s},
      {"RegisterWithin = -5\n", false, 0s},
      {"RegisterWithin = 100000\n", false, 86400s},
  };
  for (const auto& c : cases) {
    WriteConfig(c.lines);
    const server::ServerTimings timings = server::ReadServerTimings();
    EXPECT_EQ(timings.client.collapseRepeatedErrors, c.collapse) << c.lines;
    // The summary interval is the same in each case, whether collapsing is on or off.
    EXPECT_EQ(timings.client.repeatedErrorsSummary, 1min) << c.lines;
    EXPECT_EQ(timings.client.registerWithin, c.registerWithin) << c.lines;
  }
}

// Runs each TEST_P above with both values; the TEST_F tests are outside this and run once.
INSTANTIATE_TEST_SUITE_P(Threads, DeviceServerTest, ::testing::Values(1, 2), ThreadsName);

}  // namespace
}  // namespace ahu::testing
