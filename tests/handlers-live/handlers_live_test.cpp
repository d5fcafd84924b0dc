// The command handlers against a real device session on loopback: what a registered
// terminal reads from its socket when a command for its unit comes in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "handlers.h"
#include "tests/handlers/command_cases.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using nlohmann::json;

constexpr const char* kTerminal = "T1";

uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

// The unit's answer to that write: the echo of function, register and quantity.
Bytes writeEcho(uint16_t reg) { return WithCrc({0x02, 0x10, hi(reg), lo(reg), 0x00, 0x01}); }

std::string hex(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out.empty() ? "(nothing)" : out;
}

// True when `got` is `want`; otherwise records both in hex.
bool sameFrame(const Bytes& got, const Bytes& want) {
  if (got == want) return true;
  ADD_FAILURE() << "terminal read " << hex(got) << "\n              want " << hex(want);
  return false;
}

// How the terminal treats the frames it reads.
enum class Reply {
  echo,    // answers each write with its echo and each poll with a status answer
  silent,  // answers nothing: every exchange ends at the session's answer wait
};

struct LiveCase {
  std::string name;
  const char* cmd;
  json params;  // null: the command carries no params
  Bytes write;  // the one register write the terminal reads; empty: nothing at all
  bool poll;    // a status poll follows the write
  Reply reply = Reply::echo;
  std::string device = kTerminal;  // the command's sub-device identifier
  std::string error = "";          // the handler's error text; empty: success
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

// A case of the handlers' table (tests/handlers/command_cases.h) as the terminal sees it:
// the write it reads (an empty frame reads as nothing), then the poll if one follows.
LiveCase Live(const CommandCase& c, Reply reply = Reply::echo) {
  LiveCase live{c.name, c.cmd, c.params, {}, false, reply};
  if (reply == Reply::silent) live.name += "SilentUnit";
  if (!c.frames.empty()) live.write = c.frames[0];
  live.poll = c.frames.size() == 2;
  EXPECT_TRUE(c.frames.size() <= 2 && (!live.poll || c.frames[1] == kPollFrame)) << c.name;
  return live;
}

// Every case of the table with a unit that answers; a few with one that never does.
std::vector<LiveCase> LiveCases() {
  std::vector<LiveCase> out;
  for (const CommandCase& c : CommandCases()) out.push_back(Live(c));
  for (const CommandCase& c : CommandCases()) {
    const std::string name = c.name;
    if (name == "PowerNullSwitchesOff" || name == "PowerTrue" || name == "TempMinusOne") {
      out.push_back(Live(c, Reply::silent));
    }
  }
  // Refused params and unknown sub-devices reach no session.
  out.push_back({"UnmappableParams",
                 "setPower",
                 5,
                 {},
                 false,
                 Reply::echo,
                 kTerminal,
                 "convert params to map failed: 5"});
  out.push_back({"UnknownSubDevice", "setPower", {{"power", 1}}, {}, false, Reply::echo, "nobody"});
  return out;
}

// Each case with the session on the test's io_context (where the handler runs, as on the
// cloud link's thread) and on an io thread of its own: there the operation crosses over.
class HandlersLive : public ServerTest,
                     public ::testing::WithParamInterface<std::tuple<LiveCase, std::size_t>> {
 protected:
  static constexpr auto kAnswerWait = 5s;  // the production value
  // How long the terminal listens before it concludes that nothing more is coming.
  static constexpr auto kQuiet = 1s;

  HandlersLive() {
    sessionThreads = std::get<1>(GetParam());
    const Error err = RegisterCommandHandlers(
        [this](const std::string& cmd, nimbra::v2::CmdCallbackFun f) {
          handlers[cmd] = std::move(f);
          return Error{};
        },
        [this](const std::string& id) { return srv ? srv->GetClient(id) : nullptr; });
    EXPECT_FALSE(err) << err.Text();
  }

  // The poller writes its first poll 10 s after the accept and then stays out of the way.
  static server::ServerTimings Timings() {
    server::ServerTimings t;
    t.client.pollInterval = std::chrono::hours(1);
    return t;
  }

  static nimbra::protocal::CloudSend envelope(const LiveCase& c) {
    nimbra::protocal::CloudSend env;
    env.Action = "devSend";
    env.SubDeviceId = c.device;
    env.Data = std::make_shared<nimbra::protocal::Data>();
    env.Data->Cmd = c.cmd;
    env.Data->Params = c.params;
    return env;
  }

  // Starts the case's handler on a task of its own, as the cloud link's dispatch would;
  // the result lands in the returned slot once the handler ends.
  std::shared_ptr<std::optional<Error>> startHandler(const LiveCase& c) {
    auto result = std::make_shared<std::optional<Error>>();
    asio::co_spawn(io, handlers.at(c.cmd)(envelope(c)), [result](std::exception_ptr e, Error err) {
      if (e) {
        ADD_FAILURE() << "handler threw";
        err = Error::New("handler threw");
      }
      *result = std::move(err);
    });
    return result;
  }

  // Reads until `n` bytes came or `limit` passed; returns all that came.
  static asio::awaitable<Bytes> readBytes(Terminal& t, std::size_t n, Clock::duration limit) {
    Bytes got;
    const auto end = Clock::now() + limit;
    while (got.size() < n) {
      const auto left = end - Clock::now();
      if (left <= 0s) break;
      auto nextRead = t.Read(left);
      auto r = co_await std::move(nextRead);
      got.insert(got.end(), r.bytes.begin(), r.bytes.end());
      if (r.error) break;
    }
    co_return got;
  }

  // True when the session wrote nothing for `d` and the connection stayed open.
  static asio::awaitable<bool> quiet(Terminal& t, Clock::duration d) {
    auto quietRead = t.Read(d);
    auto r = co_await std::move(quietRead);
    EXPECT_TRUE(r.bytes.empty()) << "unexpected bytes: " << hex(r.bytes);
    EXPECT_EQ(r.error, asio::error::timed_out) << r.error.message();
    co_return r.bytes.empty() && r.error == asio::error::timed_out;
  }

  std::map<std::string, nimbra::v2::CmdCallbackFun> handlers;
};

TEST_P(HandlersLive, TerminalReadsTheExpectedFrames) {
  StartServer(Timings());
  loop.Run([this]() -> asio::awaitable<void> {
    const LiveCase& c = std::get<0>(GetParam());
    Terminal t(io);
    // Registered, its first poll answered: the session is idle.
    auto idle = RegisterAndReport(t, kTerminal, 0);
    CO_ASSERT(co_await std::move(idle));
    auto result = startHandler(c);

    if (!c.write.empty()) {
      auto writeFrameRead = readBytes(t, c.write.size(), 1s);
      const Bytes got = co_await std::move(writeFrameRead);
      CO_ASSERT(sameFrame(got, c.write));
      const auto written = Clock::now();
      const uint16_t reg = static_cast<uint16_t>(c.write[2] << 8 | c.write[3]);
      if (c.poll) {
        if (c.reply == Reply::echo) {
          // Nothing more while the write's exchange is open; the echo ends it, well
          // before the answer wait would.
          auto quietWhileOpen = quiet(t, kQuiet);
          CO_ASSERT(co_await std::move(quietWhileOpen));
          CO_ASSERT(!result->has_value());  // still handing over its poll
          auto echoWritten = t.Write(writeEcho(reg));
          co_await std::move(echoWritten);
          const auto echoed = Clock::now();
          auto pollAfterEcho = readBytes(t, kPollFrame.size(), kAnswerWait / 2);
          CO_ASSERT(sameFrame(co_await std::move(pollAfterEcho), kPollFrame));
          EXPECT_EQ(Clock::now(), echoed);  // at once
          auto pollAnswerWritten = t.Write(StatusAnswer(1));
          co_await std::move(pollAnswerWritten);
          auto secondReport = loop.Until([&] { return gateway.Of("report").size() == 2; });
          CO_ASSERT(co_await std::move(secondReport));
        } else {
          // The poll waits for the answer wait of the unanswered write to run out.
          CO_ASSERT(!result->has_value());
          auto pollAfterAnswerWait = readBytes(t, kPollFrame.size(), 2 * kAnswerWait);
          CO_ASSERT(sameFrame(co_await std::move(pollAfterAnswerWait), kPollFrame));
          EXPECT_EQ(Clock::now() - written, kAnswerWait);
        }
      } else if (c.reply == Reply::echo) {
        auto echoWritten = t.Write(writeEcho(reg));
        co_await std::move(echoWritten);
      }
    }

    auto handlerEnded = loop.Until([&] { return result->has_value(); }, 2 * kAnswerWait);
    CO_ASSERT(co_await std::move(handlerEnded));
    // A poll handed over after an unanswered write would come only after the answer wait.
    const Clock::duration settle = c.reply == Reply::silent ? kAnswerWait + kQuiet : kQuiet;
    auto quietAfterHandler = quiet(t, settle);
    CO_ASSERT(co_await std::move(quietAfterHandler));
    const Error& err = **result;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      CO_ASSERT(err);
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_FALSE(Logged("执行命令出错"));
    EXPECT_TRUE(gateway.Of("logout").empty());
  }());
}

INSTANTIATE_TEST_SUITE_P(Commands, HandlersLive,
                         ::testing::Combine(::testing::ValuesIn(LiveCases()),
                                            ::testing::Values(1, 2)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == 1 ? "" : "TwoThreads");
                         });

}  // namespace
}  // namespace ahu::testing
