// Telling systemd: the messages' rules from a table of turns, the readiness and status
// texts, and the notifier itself against a socket that plays systemd's part.
#include "ops/systemd_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ops/readiness.h"
#include "tests/ops/notify_socket.h"

namespace ahu::ops {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(NotifyRules, TurnByTurn) {
  struct Turn {
    NotifyInput in;
    // An empty string means that this turn sends nothing.
    const char* message;
  };
  struct Case {
    const char* name;
    bool watchdog;
    std::vector<Turn> turns;
  };
  // READY=1 goes out once, at the first turn with the listener open, and STATUS only with it or
  // after a change of text. WATCHDOG=1 needs both a watchdog and turned threads. Held-up threads
  // hold back the ping alone: the last case still reports ready.
  const Case cases[] = {
      {"ready once the listener is open, with the status",
       false,
       {{{false, "0 terminals registered, MQTT session connecting", true}, ""},
        {{true, "0 terminals registered, MQTT session connected", true},
         "READY=1\nSTATUS=0 terminals registered, MQTT session connected"},
        {{true, "0 terminals registered, MQTT session connected", true}, ""},
        {{true, "1 terminal registered, MQTT session connected", true},
         "STATUS=1 terminal registered, MQTT session connected"},
        {{false, "1 terminal registered, MQTT session connected", true}, ""}}},
      {"the watchdog at every turn whose threads turned, from the start",
       true,
       {{{false, "s", true}, "WATCHDOG=1"},
        {{true, "s", true}, "READY=1\nSTATUS=s\nWATCHDOG=1"},
        {{true, "s", true}, "WATCHDOG=1"},
        {{true, "s; terminal io thread 1 has not turned for 2 s", false},
         "STATUS=s; terminal io thread 1 has not turned for 2 s"},
        {{true, "s; terminal io thread 1 has not turned for 2 s", false}, ""},
        {{true, "s", true}, "STATUS=s\nWATCHDOG=1"}}},
      {"no watchdog without one", false, {{{false, "s", false}, ""}, {{false, "s", true}, ""}}},
      {"held-up threads before ready: neither", true, {{{true, "s", false}, "READY=1\nSTATUS=s"}}},
  };
  for (const Case& c : cases) {
    // One object serves all turns of a case, because each message depends on what the turns before
    // have sent.
    NotifyRules rules(c.watchdog);
    int turn = 0;
    for (const Turn& t : c.turns) {
      EXPECT_EQ(rules.Next(t.in), t.message) << c.name << ", turn " << turn;
      ++turn;
    }
  }
}

TEST(Readiness, ChecksAndStatus) {
  struct Case {
    bool listenerOpen;
    bool draining;
    mqtt::State session;
    const char* body;  // what /readyz answers
  };
  const Case cases[] = {
      {true, false, mqtt::State::Connected, "ready\n"},
      {false, false, mqtt::State::Connected, "terminal listener not open\n"},
      {true, false, mqtt::State::Reconnecting, "MQTT session not up: reconnecting\n"},
      {false, false, mqtt::State::NotConnected,
       "terminal listener not open\nMQTT session not up: not connected\n"},
      {true, false, mqtt::State::Connecting, "MQTT session not up: connecting\n"},
      {true, false, mqtt::State::Disconnected, "MQTT session not up: disconnected\n"},
      {false, true, mqtt::State::Connected, "draining\n"},  // the listener closed on purpose
  };
  for (const Case& c : cases) {
    const ReadinessAnswer answer =
        AnswerReadiness(GatewayReadiness(c.listenerOpen, c.draining, c.session), "");
    EXPECT_EQ(answer.body, c.body);
    // Any failed check makes the answer 503, and its body lists the reasons one per line. Draining
    // replaces the listener's reason, since a listener closed on purpose is no fault.
    EXPECT_EQ(answer.status, std::string(c.body) == "ready\n" ? 200 : 503) << c.body;
  }
  // A balancer's second question, without the platform.
  EXPECT_EQ(
      AnswerReadiness(GatewayReadiness(true, false, mqtt::State::Reconnecting), "exclude=mqtt")
          .status,
      200);
  // The thread numbers are printed as given, without adding one.
  const std::vector<std::size_t> stalled{1, 3};
  const std::string text = StalledThreadsText(stalled, 5s);
  EXPECT_EQ(text,
            "terminal io thread 1 has not turned for 5 s\n"
            "terminal io thread 3 has not turned for 5 s\n");
  EXPECT_EQ(StalledThreadsText({}, 5s), "");
  EXPECT_EQ(GatewayStatus(0, mqtt::State::Connected, false, ""),
            "0 terminals registered, MQTT session connected");
  // Exactly one terminal takes the singular; 0 takes the plural.
  EXPECT_EQ(GatewayStatus(1, mqtt::State::Reconnecting, false, ""),
            "1 terminal registered, MQTT session reconnecting");
  EXPECT_EQ(GatewayStatus(3, mqtt::State::Connected, true, ""),
            "3 terminals registered, MQTT session connected; draining");
  // The status must stay on one line, as systemd's messages separate their assignments by
  // newlines. The stalled threads' lines are therefore joined with "; " and the last line end is
  // dropped.
  EXPECT_EQ(GatewayStatus(12, mqtt::State::Connected, false, text),
            "12 terminals registered, MQTT session connected; terminal io thread 1 has not "
            "turned for 5 s; terminal io thread 3 has not turned for 5 s");
}

// The environment of a unit of Type=notify with WatchdogSec=, for the test's life.
class NotifyEnvironment {
 public:
  // A null pointer removes the variable instead of leaving it, so a value inherited from the
  // environment the tests run in cannot change a case.
  NotifyEnvironment(const std::string& socket, const char* watchdogUsec, const char* pid) {
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    Set("WATCHDOG_USEC", watchdogUsec);
    Set("WATCHDOG_PID", pid);
  }
  // The variables are removed and not put back to earlier values, so the next test starts without
  // them.
  ~NotifyEnvironment() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(SystemdNotifier, NoneWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  asio::io_context io;
  EXPECT_EQ(SystemdNotifier::FromEnvironment(io, {}), nullptr);
}

TEST(SystemdNotifier, TheWatchdogIsForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  // Not necessarily a running process; it only has to differ from our own number.
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    std::chrono::microseconds period;
  };
  // The value is in microseconds: 30000000 is 30 s. Without a pid the watchdog is taken to be
  // ours. A missing, zero or unreadable period means no watchdog, which shows as 0.
  const Case cases[] = {
      {"30000000", nullptr, 30s},
      {"30000000", self.c_str(), 30s},
      {"30000000", other.c_str(), 0us},  // another process's watchdog
      {nullptr, nullptr, 0us},
      {"0", nullptr, 0us},
      {"abc", nullptr, 0us},
  };
  for (const Case& c : cases) {
    // Nothing listens at this path, yet the notifier is created all the same: the variable being
    // set is enough.
    NotifyEnvironment env("/nonexistent/notify", c.usec, c.pid);
    asio::io_context io;
    const auto notifier = SystemdNotifier::FromEnvironment(io, {});
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(notifier->WatchdogPeriod(), c.period) << (c.usec ? c.usec : "(none)");
    // An io thread counts as held up after the watchdog's period, never under 2 s.
    EXPECT_EQ(notifier->StalledAfter(),
              c.period.count() > 0 ? std::chrono::milliseconds(30s) : 2000ms);
  }
}

// The notifier on an io thread of its own, against the test's socket: the watchdog's pings
// every half period, READY=1 when the listener opens, none while a thread is held up.
TEST(SystemdNotifier, TellsTheSocketWhatTheRulesSay) {
  testing::NotifySocket systemd;
  ASSERT_TRUE(systemd.Bound());
  NotifyEnvironment env(systemd.Path().string(), "200000", nullptr);  // WatchdogSec=200ms
  // Atomic because the test thread changes them while the io thread reads them through the
  // sources.
  std::atomic<bool> listenerOpen{false}, turned{true};
  NotifySources sources;
  sources.listenerOpen = [&] { return listenerOpen.load(); };
  sources.status = [] { return std::string("0 terminals registered, MQTT session connected"); };
  sources.threadsTurned = [&](std::chrono::milliseconds) { return turned.load(); };
  asio::io_context io;
  auto notifier = SystemdNotifier::FromEnvironment(io, sources);
  ASSERT_NE(notifier, nullptr);
  // Keeps run() going while the notifier has nothing pending; it is released at the end, on the io
  // thread.
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  asio::post(io, [&] { notifier->Start(); });

  // Before the listener: pings only, one every 100 ms.
  const auto first = std::chrono::steady_clock::now();
  // Three pings have two full gaps between them, about 200 ms. The bound of 150 ms leaves room for
  // an uneven timer but still fails if the pings come in a burst.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(systemd.Receive(2s), "WATCHDOG=1");
  EXPECT_GE(std::chrono::steady_clock::now() - first, 150ms);

  listenerOpen = true;
  // Asks for a turn now instead of waiting for the next timed one. Pings sent earlier may still be
  // queued, so the test looks for the message that holds READY=1.
  asio::post(io, [&] { notifier->Turn(); });
  EXPECT_EQ(systemd.ReceiveHolding("READY=1", 2s),
            "READY=1\nSTATUS=0 terminals registered, MQTT session connected\nWATCHDOG=1");

  // A held-up thread: no ping until it turns again.
  turned = false;
  // The wait is longer than the 100 ms between pings, so this loop ends only when they have
  // stopped. The 400 ms after it would have room for about four more. The status text does not
  // change here, so no STATUS message breaks the silence either.
  while (systemd.Receive(150ms)) {
  }  // what was on its way
  EXPECT_EQ(systemd.Receive(400ms), std::nullopt);
  // No turn is posted this time: the timed turns go on while the ping is held back, and the next
  // one resumes it.
  turned = true;
  EXPECT_EQ(systemd.Receive(2s), "WATCHDOG=1");

  // The notifier is destroyed on the thread that uses it, so no turn can be running at that
  // moment. Releasing the guard then lets run() return; without that the join below would wait
  // forever.
  asio::post(io, [&] {
    notifier.reset();
    work.reset();
  });
  thread.join();
}

}  // namespace
}  // namespace ahu::ops
