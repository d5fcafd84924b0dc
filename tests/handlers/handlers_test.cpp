/*
 * Runs the command handlers to completion over a recording session and checks what each run leaves
 * behind: the frames handed over, the log records, the returned error and the command counters.
 * The fixture registers the handlers into a map and resolves one device identifier to the
 * recording client; run() wraps a command and its params in an envelope, calls the mapped handler
 * and returns its result. Expectations then read client and logs, which gather everything since
 * the fixture was built.
 */
#include "handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/text/display.h"
#include "metrics/gateway.h"
#include "tests/handlers/command_cases.h"
#include "tests/server/operations/recording_client.h"
#include "tests/support/log_capture.h"

namespace ahu {
namespace {

using nlohmann::json;
using server::Frame;
using testing::LogCapture;
using testing::RecordingClient;
using testing::RunToEnd;

constexpr const char* kDevice = "dev-1";

// The seven handlers over one recording session filed as kDevice.
class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    log::SetLevel(log::Level::Debug);
    const Error err = RegisterCommandHandlers(
        [this](const std::string& cmd, nimbra::v2::CmdCallbackFun f) {
          // The map below sorts its keys, so the sequence of registration has to be kept apart:
          // setFan would come first there but is registered last.
          order.push_back(cmd);
          handlers[cmd] = std::move(f);
          return Error{};
        },
        [client = client](const std::string& id) -> std::shared_ptr<server::Client> {
          return id == kDevice ? client : nullptr;
        });
    EXPECT_FALSE(err) << err.Text();
  }

  static nimbra::protocal::CloudSend envelope(const std::string& cmd, json params,
                                              const std::string& subDeviceId = kDevice) {
    nimbra::protocal::CloudSend env;
    env.Action = "devSend";
    env.SubDeviceId = subDeviceId;
    env.Data = std::make_shared<nimbra::protocal::Data>();
    env.Data->Cmd = cmd;
    env.Data->Params = std::move(params);
    return env;
  }

  // at() throws for a name that was never registered, where operator[] would insert an empty
  // function and call that.
  Error run(const std::string& cmd, json params, const std::string& subDeviceId = kDevice) {
    return RunToEnd(handlers.at(cmd)(envelope(cmd, std::move(params), subDeviceId)));
  }

  // Shared with the lookup, which captures its own pointer to the same object. attempts also
  // counts a frame the closed session refuses, which taken does not hold, so attempts == 0 is the
  // stronger check that a handler left the session alone.
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::vector<std::string> order;
  std::map<std::string, nimbra::v2::CmdCallbackFun> handlers;
  LogCapture logs;
};

TEST_F(Handlers, RegisteredInCommandOrder) {
  EXPECT_EQ(order, (std::vector<std::string>{"setPower", "setMode", "setTemp", "setFanLevel",
                                             "setNewFan", "setFanValue", "setFan"}));
}

// setTemp is third in the order, so a refusal there must leave the four later commands unoffered
// and come back as the very error the callback gave.
TEST(RegisterCommandHandlers, StopsAtTheFirstRefusal) {
  const Error refused = Error::New("duplicate");
  std::vector<std::string> offered;
  const Error err = RegisterCommandHandlers(
      [&](const std::string& cmd, nimbra::v2::CmdCallbackFun) {
        offered.push_back(cmd);
        return cmd == "setTemp" ? refused : Error{};
      },
      [](const std::string&) { return std::shared_ptr<server::Client>(); });
  EXPECT_EQ(err, refused);
  EXPECT_EQ(offered, (std::vector<std::string>{"setPower", "setMode", "setTemp"}));
}

class Commands : public Handlers, public ::testing::WithParamInterface<testing::CommandCase> {};

TEST_P(Commands, HandOverTheExpectedFrames) {
  const auto& c = GetParam();
  const Error err = run(c.cmd, c.params);
  EXPECT_FALSE(err) << err.Text();
  // Compares the whole list, so a missing poll, an extra frame or a swapped order fails. One empty
  // frame and no frame differ here: FanNullSendsEmptyFrame expects a list of size one,
  // FanValueNullDoesNothing a list of size zero.
  EXPECT_EQ(client->taken, c.frames);
  EXPECT_EQ(logs.Count("[ERRO]", ""), 0u);
}

INSTANTIATE_TEST_SUITE_P(Params, Commands, ::testing::ValuesIn(testing::CommandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The frames the table is written in, built by tests/support/modbus_frames.h, are the
// unit's documented frames byte for byte.
TEST(ExpectedFrames, BuilderReproducesTheListedFrames) {
  using testing::WithCrc;
  using testing::WriteOneRegister;
  using Bytes = std::vector<uint8_t>;
  // Modbus RTU layout: unit 0x02, function 0x10, register 0x0000, quantity 0x0001, byte count
  // 0x02, value 0x0001, then the CRC with its low byte first.
  EXPECT_EQ(WriteOneRegister(0, 1),
            (Bytes{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x60}));
  EXPECT_EQ(WriteOneRegister(0, 0),
            (Bytes{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0xB2, 0xA0}));
  EXPECT_EQ(WriteOneRegister(1, 2),
            (Bytes{0x02, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x02, 0x32, 0xB0}));
  EXPECT_EQ(WriteOneRegister(14, 25),
            (Bytes{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44}));
  EXPECT_EQ(WriteOneRegister(5, 1),
            (Bytes{0x02, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x35}));
  EXPECT_EQ(WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x54}), testing::kStatusPoll);
}

TEST_F(Handlers, DebugRecordShowsCommandDeviceAndPrintForm) {
  EXPECT_FALSE(run("setFanValue", {{"fan_valve", "03"}, {"value", 40}}));
  EXPECT_EQ(logs.Count("[DEBU]", "指令:setFanValue, 子设备Id:dev-1, 参数:{03 40}"), 1u);
  EXPECT_FALSE(run("setFan", {{"valve1", 1}}));
  EXPECT_EQ(logs.Count("[DEBU]", "指令:setFan, 子设备Id:dev-1, 参数:{1 0 0 0 0}"), 1u);
}

// A bare number has no keys to map. The refusal comes before the debug record and before the
// session is touched, hence the two zero counts.
TEST_F(Handlers, UnmappableParamsAreRefused) {
  const Error err = run("setPower", 5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "convert params to map failed: 5");
  EXPECT_EQ(logs.Count("[ERRO]", "错误的指令参数convert params to map failed: 5"), 1u);
  EXPECT_EQ(logs.Count("[DEBU]", "指令:"), 0u);
  EXPECT_EQ(client->attempts, 0u);
}

TEST_F(Handlers, ParamsTextThatIsNoDocumentIsRefused) {
  const Error err = run("setTemp", "not a document {");
  ASSERT_TRUE(err);
  EXPECT_EQ(logs.Count("[ERRO]", "错误的指令参数" + err.Text()), 1u);
  EXPECT_EQ(client->attempts, 0u);
}

// Params text is read as a document; one beyond what the readers take is refused like
// text that is no document, and the gateway goes on.
TEST_F(Handlers, ParamsTextBeyondTheReadersLimitsIsRefused) {
  // Each dot in a TOML key opens one more nested table, so 19999 times ".a" after "temp" makes a
  // key 20000 levels deep.
  std::string deepToml = "temp";
  for (int i = 1; i < 20000; ++i) deepToml += ".a";
  // A YAML list whose aliases would expand to 10^9 values.
  std::string aliases = "- &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  // Level i names level i-1 ten times, one alias here and nine in the inner loop: l0 holds 10
  // values, l1 100 and l8 10^9, from a text of a few hundred bytes.
  for (int i = 1; i < 9; ++i) {
    const std::string alias = "*l" + std::to_string(i - 1);
    aliases += "- &l" + std::to_string(i) + " [" + alias;
    for (int j = 1; j < 10; ++j) aliases += "," + alias;
    aliases += "]\n";
  }
  const std::string texts[] = {deepToml + "=1", aliases};
  for (const std::string& text : texts) {
    const Error err = run("setTemp", text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "convert params to map failed: " + text::Abridged(text));
  }
  EXPECT_EQ(logs.Count("[ERRO]", "错误的指令参数convert params to map failed: "), std::size(texts));
  EXPECT_EQ(client->attempts, 0u);
}

// A megabyte of params text that is no document: the error record quotes its first 256
// bytes and its length, not the whole value.
TEST_F(Handlers, AHugeBadParamIsQuotedAbridged) {
  // The prefix is 15 bytes, which with the million z gives the 1000015 in the quoted length.
  const std::string value = "not a document " + std::string(1'000'000, 'z');
  const Error err = run("setMode", value);
  ASSERT_TRUE(err);
  const std::string quoted = value.substr(0, 256) + "... (1000015 bytes)";
  EXPECT_EQ(err.Text(), "convert params to map failed: " + quoted);
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("[ERRO] 错误的指令参数convert params to map failed: " + quoted +
                            "\nStack:\n"),
            std::string::npos);
  // The message itself (before the stack listing that error records add) stays short.
  EXPECT_LT(records[0].find("\nStack:\n"), 400u);
  EXPECT_EQ(client->attempts, 0u);
}

// A null client from the lookup is not an error: the command is still logged with its params, but
// no frame is attempted.
TEST_F(Handlers, UnknownSubDeviceSucceedsWithoutSending) {
  EXPECT_FALSE(run("setPower", {{"power", 1}}, "nobody"));
  EXPECT_EQ(client->attempts, 0u);
  EXPECT_EQ(logs.Count("[DEBU]", "指令:setPower, 子设备Id:nobody, 参数:{1}"), 1u);
  EXPECT_EQ(logs.Count("[ERRO]", ""), 0u);
}

// The platform's sub-device identifier is printed in the same safe form as the session's.
TEST_F(Handlers, DebugLineShowsTheIdentifierPrintably) {
  // The identifier holds a literal backslash, x, 0, D and then a real CR and LF. Doubling the
  // backslash keeps the two apart in the log: the typed text shows as \\x0D, the control character
  // as \x0D.
  EXPECT_FALSE(run("setPower", {{"power", 1}}, "a\\x0D\r\n"));
  EXPECT_EQ(logs.Count("[DEBU]", "指令:setPower, 子设备Id:a\\\\x0D\\x0D\\x0A, 参数:{1} \n"), 1u);
  EXPECT_EQ(logs.Records().size(), 1u);
}

TEST_F(Handlers, OperationErrorIsLoggedAndReturned) {
  client->FireClose();
  const Error err = run("setTemp", {{"temp", 22}});
  EXPECT_EQ(err, client->closedError);
  EXPECT_EQ(logs.Count("[ERRO]", "执行命令出错:" + client->closedError.Text()), 1u);
  EXPECT_EQ(client->attempts, 1u);
  EXPECT_TRUE(client->taken.empty());
}

TEST_F(Handlers, EnvelopeWithoutPayloadRunsWithZeroFields) {
  nimbra::protocal::CloudSend env;
  // Data stays null. The name in the log comes from the payload and is therefore empty, while the
  // handler that runs was picked by its registered name.
  env.SubDeviceId = kDevice;
  EXPECT_FALSE(RunToEnd(handlers.at("setPower")(env)));
  const std::vector<Frame> powerOff = {testing::WriteOneRegister(0, 0)};
  EXPECT_EQ(client->taken, powerOff);
  EXPECT_EQ(logs.Count("[DEBU]", "指令:, 子设备Id:dev-1, 参数:{0}"), 1u);
  // Without a gate nothing is handed over, so taken still holds just the frame of the first run.
  EXPECT_FALSE(RunToEnd(handlers.at("setFanValue")(env)));
  EXPECT_EQ(client->taken, powerOff);
}

// The handler object may go away while its command is still running.
TEST_F(Handlers, CommandOutlivesTheHandlerThatStartedIt) {
  // The copy dies when this lambda returns and clear() destroys the registered one, both before
  // the task is run. A handler coroutine that reached for its function object's captures would
  // then read freed memory; what it needs has to live in the task.
  auto task = [&] {
    nimbra::v2::CmdCallbackFun copy = handlers.at("setMode");
    return copy(envelope("setMode", {{"mode", 3}}));
  }();
  handlers.clear();
  EXPECT_FALSE(RunToEnd(std::move(task)));
  EXPECT_EQ(client->taken, testing::command_frames::WriteAndPoll(1, 3));
}

// Each command is counted once, under the name it is registered for and its outcome.
TEST_F(Handlers, CountsEachCommandByNameAndOutcome) {
  using metrics::Command;
  using metrics::CommandOutcome;
  // The counters belong to the process and keep what earlier tests added, so only differences are
  // meaningful.
  auto value = [](Command c, CommandOutcome o) {
    return metrics::Gateway().commands[metrics::Index(c)][metrics::Index(o)]->Value();
  };
  struct Case {
    const char* cmd;
    json params;
    const char* subDevice;
    bool closeFirst;
    Command command;
    CommandOutcome outcome;
  };
  // One client serves all rows and nothing here reopens it, so the row that closes it stands near
  // the end; the row after it hands over no frame and is not affected.
  const Case cases[] = {
      {"setTemp", {{"temp", 22}}, kDevice, false, Command::SetTemp, CommandOutcome::Ok},
      {"setTemp", 5, kDevice, false, Command::SetTemp, CommandOutcome::BadParams},
      {"setFan", {{"valve1", 1}}, "nobody", false, Command::SetFan, CommandOutcome::NoTerminal},
      {"setMode", {{"mode", 1}}, kDevice, true, Command::SetMode, CommandOutcome::Failed},
      // A gate without a settable level does nothing, successfully.
      {"setFanValue",
       {{"fan_valve", "07"}},
       kDevice,
       false,
       Command::SetFanValue,
       CommandOutcome::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The whole grid is saved, not one cell: a command counted under a second name or outcome
    // would otherwise go unseen.
    std::map<std::pair<Command, CommandOutcome>, uint64_t> before;
    for (size_t i = 0; i < metrics::kCommands; ++i) {
      for (size_t j = 0; j < metrics::kCommandOutcomes; ++j) {
        before[{Command(i), CommandOutcome(j)}] = value(Command(i), CommandOutcome(j));
      }
    }
    if (c.closeFirst) client->FireClose();
    (void)run(c.cmd, c.params, c.subDevice);
    for (const auto& [key, was] : before) {
      const uint64_t expected = was + (key == std::pair{c.command, c.outcome} ? 1 : 0);
      EXPECT_EQ(value(key.first, key.second), expected) << int(key.first) << "/" << int(key.second);
    }
  }
}

}  // namespace
}  // namespace ahu
