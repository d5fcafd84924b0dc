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

#include "handlers.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using nlohmann::json;

constexpr const char* kTerminal = "T1";

uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Function 16 to slave 2, writing `value` into the single register `reg`.
Bytes writeOne(uint16_t reg, uint16_t value) { return WriteOneRegister(reg, value); }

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

// Frames as the unit's documentation lists them, byte for byte.
const Bytes kPowerOn{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x60};
const Bytes kPowerOff{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0xB2, 0xA0};

TEST(ExpectedFrames, BuilderReproducesTheListedFrames) {
  EXPECT_EQ(writeOne(0, 1), kPowerOn);
  EXPECT_EQ(writeOne(0, 0), kPowerOff);
  EXPECT_EQ(writeOne(1, 2),
            (Bytes{0x02, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x02, 0x32, 0xB0}));
  EXPECT_EQ(writeOne(14, 25),
            (Bytes{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44}));
  EXPECT_EQ(writeOne(5, 1),
            (Bytes{0x02, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x35}));
  EXPECT_EQ(WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x54}), kPollFrame);
}

// How the terminal treats the frames it reads.
enum class Reply {
  echo,    // answers each write with its echo and each poll with a status answer
  silent,  // answers nothing: every exchange ends at the session's answer wait
};

struct LiveCase {
  const char* name;
  const char* cmd;
  json params;  // null: the command carries no params
  Bytes write;  // the one register write the terminal reads; empty: nothing at all
  bool poll;    // a status poll follows the write
  Reply reply = Reply::echo;
  std::string device = kTerminal;  // the command's sub-device identifier
  std::string error = "";          // the handler's error text; empty: success
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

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

const std::string kUnmappable = "convert params to map failed: 5";

INSTANTIATE_TEST_SUITE_P(
    Commands, HandlersLive,
    ::testing::Combine(
        ::testing::Values(
            // Power: without params the unit goes off; on hands over a status poll too.
            LiveCase{"PowerWithoutParamsGoesOff", "setPower", nullptr, kPowerOff, false},
            LiveCase{"PowerWithoutParamsSilentUnit", "setPower", nullptr, kPowerOff, false,
                     Reply::silent},
            LiveCase{"PowerTwoGoesOff", "setPower", {{"power", 2}}, kPowerOff, false},
            LiveCase{"PowerTextOne", "setPower", {{"power", "1"}}, kPowerOn, true},
            LiveCase{"PowerFraction", "setPower", {{"power", 1.9}}, kPowerOn, true},
            LiveCase{"PowerTrue", "setPower", {{"power", true}}, kPowerOn, true},
            LiveCase{"PowerTrueSilentUnit",
                     "setPower",
                     {{"power", true}},
                     kPowerOn,
                     true,
                     Reply::silent},
            // The fan speed arrives under "temp"; the field's own name "speed" works too.
            LiveCase{"FanLevelBySpeed", "setFanLevel", {{"speed", 3}}, writeOne(4, 3), true},
            LiveCase{"FanLevelByTemp", "setFanLevel", {{"temp", 3}}, writeOne(4, 3), true},
            LiveCase{"ModeIgnoresOtherKeys", "setMode", {{"temp", 20}}, writeOne(1, 0), true},
            LiveCase{"NewFanTwo", "setNewFan", {{"mode", 2}}, writeOne(2, 2), true},
            // No range checks: -1 becomes 65535.
            LiveCase{"TempMinusOne", "setTemp", {{"temp", -1}}, writeOne(14, 0xFFFF), true},
            LiveCase{"TempMinusOneSilentUnit",
                     "setTemp",
                     {{"temp", -1}},
                     writeOne(14, 0xFFFF),
                     true,
                     Reply::silent},
            // Gate levels: only the texts "03", "04" and "05" select a gate.
            LiveCase{"GateAsNumberWritesNothing", "setFanValue", {{"fan_valve", 3}}, {}, false},
            LiveCase{"GateFour",
                     "setFanValue",
                     {{"fan_valve", "04"}, {"value", 45}},
                     writeOne(9, 45),
                     true},
            LiveCase{"GateKeyUpperCase",
                     "setFanValue",
                     {{"FAN_VALVE", "05"}, {"value", 7}},
                     writeOne(10, 7),
                     true},
            // Valves: one write of the highest valve set to 1, no poll; none set writes nothing.
            LiveCase{"ValvesTwoAndFour",
                     "setFan",
                     {{"valve2", 1}, {"valve4", 1}},
                     writeOne(5, 8),
                     false},
            LiveCase{"NoValveSetWritesNothing", "setFan", {{"valve1", 2}}, {}, false},
            // Refused params and unknown sub-devices reach no session.
            LiveCase{
                "UnmappableParams", "setPower", 5, {}, false, Reply::echo, kTerminal, kUnmappable},
            LiveCase{
                "UnknownSubDevice", "setPower", {{"power", 1}}, {}, false, Reply::echo, "nobody"}),
        ::testing::Values(1, 2)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == 1 ? "" : "TwoThreads");
    });

}  // namespace
}  // namespace ahu::testing
