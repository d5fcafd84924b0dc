// Downlink dispatch: commandHandler, RegisterCommand and the report callback, on simulated
// time with the production offer of 5 s.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "metrics/gateway.h"
#include "tests/nimbra-sdk/support/support.h"
#include "tests/support/alloc/alloc.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
using nimbra::protocal::CloudSend;
using nimbra::v2::Error;

constexpr auto kOffer = 5s;  // the offer of an envelope to the command queue
constexpr char kAnyDecoderText[] = "error message format :*";

class Dispatch : public ::testing::Test, protected GatewayUnderTest {
 protected:
  Dispatch() {
    for (const char* name : {"setMode", "5", ""}) {
      EXPECT_FALSE(gateway->RegisterCommand(name, recorder(name)));
    }
    EXPECT_FALSE(gateway->RegisterCommand(
        "fail", [](CloudSend) -> asio::awaitable<Error> { co_return Error::New("boom"); }));
    EXPECT_FALSE(gateway->RegisterCommand("throws", [](CloudSend) -> asio::awaitable<Error> {
      throw std::runtime_error("handler bug");
      co_return Error{};
    }));
  }

  // A handler that keeps what it was given, and when.
  nimbra::v2::CmdCallbackFun recorder(std::string name) {
    return [this, name](CloudSend envelope) -> asio::awaitable<Error> {
      calls.push_back({name, std::move(envelope), Clock::now()});
      co_return Error{};
    };
  }

  void SetReportCallback(Error result = {}) {
    gateway->SetReportCommandCallback(
        [this, result](const std::string& deviceCode, const std::string& subDeviceId) {
          reports.emplace_back(deviceCode, subDeviceId);
          return result;
        });
  }

  // Hands one message to the dispatcher and returns how long it held the task.
  Clock::duration Dispatch1(std::string payload, std::string topic = "c") {
    const auto start = Clock::now();
    loop.Run(gateway->commandHandler({std::move(topic), std::move(payload)}));
    return Clock::now() - start;
  }

  struct Call {
    std::string handler;
    CloudSend envelope;
    Clock::time_point at;
  };
  std::vector<Call> calls;
  std::vector<std::pair<std::string, std::string>> reports;
};

// Log lines against expectations; kAnyDecoderText stands for that prefix and any text.
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == kAnyDecoderText) {
      const std::string prefix = "error message format :";
      EXPECT_TRUE(actual[i].starts_with(prefix)) << actual[i];
      EXPECT_GT(actual[i].size(), prefix.size()) << "the decoder's text is missing";
    } else {
      EXPECT_EQ(actual[i], expected[i]);
    }
  }
}

struct Case {
  const char* name;
  std::string payload;
  std::vector<std::string> lines;  // the SDK log, in order
  std::string handler = "-";       // the handler that ran ("-": none)
  std::string subDeviceId;         // what it was given
  bool waitsForOffer = false;      // the envelope was offered until the deadline
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kTimeout = "command message write timeout";
std::string Receiving(const std::string& cmd) { return "gateway receiving command:" + cmd; }

std::string DeepArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A TOML text of 20,000 dotted levels ("a.a.a...=1", 40 KB), the reader's limit far behind.
std::string DeepToml() {
  std::string text = "a";
  for (int i = 1; i < 20000; ++i) text += ".a";
  return text + "=1";
}

// A YAML list of nine levels, each naming the one before ten times: 10^9 values from
// about 300 bytes, written as a JSON string.
std::string AliasBomb() {
  std::string out = "- &l0 [x,x,x,x,x,x,x,x,x,x]\\n";
  for (int i = 1; i < 9; ++i) {
    const std::string alias = "*l" + std::to_string(i - 1);
    out += "- &l" + std::to_string(i) + " [" + alias;
    for (int j = 1; j < 10; ++j) out += "," + alias;
    out += "]\\n";
  }
  return "\"" + out + "\"";
}

const Case kCases[] = {
    {"EmptyPayload", "", {kAnyDecoderText}, "-", "", false},
    {"PlainText", "hello gateway", {kAnyDecoderText}, "-", "", false},
    {"WhitespaceOnly", " \r\n\t ", {kAnyDecoderText}, "-", "", false},
    {"TruncatedObject", R"({"data":{"cmd":"setMode")", {kAnyDecoderText}, "-", "", false},
    {"NestingBeyondLimit", DeepArrays(100000), {kAnyDecoderText}, "-", "", false},
    {"NumberIsNoEnvelope", "5", {}, "-", "", false},
    // A string in a record position is read as a document; one that no reader takes
    // fails the mapping, and the envelope is dropped.
    {"DataHoldsOverDeepToml",
     R"({"subDeviceId":"S","data":")" + DeepToml() + "\"}",
     {},
     "-",
     "",
     false},
    {"EnvelopeIsOverDeepToml", "\"" + DeepToml() + "\"", {}, "-", "", false},
    {"DataHoldsAliasBomb", R"({"subDeviceId":"S","data":)" + AliasBomb() + "}", {}, "-", "", false},
    {"EnvelopeIsAliasBomb", AliasBomb(), {}, "-", "", false},
    {"BooleanIsNoEnvelope", "true", {}, "-", "", false},
    {"EnvelopeWithTrailingBytes",
     " \n{\"subDeviceId\":\"S1\",\"data\":{\"cmd\":\"setMode\",\"params\":{\"mode\":2}}}}} not "
     "json",
     {Receiving("setMode"), kTimeout},
     "setMode",
     "S1",
     true},
    {"HandlerSucceeds",
     R"({"subDeviceId":"S","data":{"cmd":"setMode"}})",
     {Receiving("setMode"), kTimeout},
     "setMode",
     "S",
     true},
    {"ReportCapitalisedIsACommand",
     R"({"data":{"cmd":"Report"}})",
     {Receiving("Report"), kTimeout},
     "-",
     "",
     true},
    {"ReportUpperCaseIsACommand",
     R"({"data":{"cmd":"REPORT"}})",
     {Receiving("REPORT"), kTimeout},
     "-",
     "",
     true},
    {"NoHandler",
     R"({"data":{"cmd":"setNothing"}})",
     {Receiving("setNothing"), kTimeout},
     "-",
     "",
     true},
    {"HandlerErrorNamesTheCommand",
     R"({"data":{"cmd":"fail"}})",
     {Receiving("fail"), "执行指令失败:fail", kTimeout},
     "-",
     "",
     true},
    {"ThrowingHandlerCountsAsFailed",
     R"({"data":{"cmd":"throws"}})",
     {Receiving("throws"), "执行指令失败:throws", kTimeout},
     "-",
     "",
     true},
    {"NumericCommandName",
     R"({"subDeviceId":"S","data":{"cmd":5}})",
     {Receiving("5"), kTimeout},
     "5",
     "S",
     true},
    {"KeySubDeviceIDInCapitals",
     R"({"SubDeviceID":"S2","data":{"cmd":"setMode"}})",
     {Receiving("setMode"), kTimeout},
     "setMode",
     "S2",
     true},
    {"KeyWithUnderscores",
     R"({"sub_device_id":"S3","data":{"cmd":"setMode"}})",
     {Receiving("setMode"), kTimeout},
     "setMode",
     "S3",
     true},
    // No data record: logged without a name, no handler (not even one named ""), offered.
    {"DataMissing", R"({"subDeviceId":"S"})", {Receiving(""), kTimeout}, "-", "", true},
    {"DataNull", R"({"subDeviceId":"S","data":null})", {Receiving(""), kTimeout}, "-", "", true},
    {"PayloadNull", "null", {Receiving(""), kTimeout}, "-", "", true},
    // A data record without a name is a command named "".
    {"DataWithoutCmd", R"({"data":{}})", {Receiving(""), kTimeout}, "", "", true},
};

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<Case> {};

TEST_P(DispatchTable, LogsRunsAndOffersAsExpected) {
  const Case& c = GetParam();
  SetReportCallback();
  const auto held = Dispatch1(c.payload);

  ExpectLines(log->Texts(), c.lines);
  EXPECT_TRUE(reports.empty());
  if (c.handler == "-") {
    EXPECT_TRUE(calls.empty());
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, c.handler);
    EXPECT_EQ(calls[0].envelope.SubDeviceId, c.subDeviceId);
  }
  // An offered envelope holds the task for the whole offer; any other message no time.
  EXPECT_EQ(held, c.waitsForOffer ? Clock::duration(kOffer) : Clock::duration::zero());
}

INSTANTIATE_TEST_SUITE_P(Payloads, DispatchTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, ReportGoesToTheCallbackWithoutAnOffer) {
  SetReportCallback();
  Dispatch1(R"({"action":"devSend","deviceCode":"D","subDeviceId":"S","msgId":7,)"
            R"("timestamp":1700000000,"data":{"cmd":"report","params":{}}})");
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"D", "S"}}));
  ExpectLines(log->Texts(), {Receiving("report")});
  EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatch, ReportCallbackErrorIsLoggedWithTheCommandName) {
  SetReportCallback(Error::New("callback failed"));
  Dispatch1(R"({"deviceCode":"D","subDeviceId":"S","data":{"cmd":"report"}})");
  EXPECT_EQ(reports.size(), 1u);
  ExpectLines(log->Texts(), {Receiving("report"), "执行指令失败:report"});
}

TEST_F(Dispatch, ReportWithoutCallbackIsAnOrdinaryCommand) {
  const auto held = Dispatch1(R"({"data":{"cmd":"report"}})");
  ExpectLines(log->Texts(), {Receiving("report"), kTimeout});
  EXPECT_EQ(held, kOffer);
}

// Every command counter, command by command and outcome by outcome.
std::vector<uint64_t> CommandCounts() {
  std::vector<uint64_t> c;
  for (const auto& row : ahu::metrics::Gateway().commands) {
    for (const auto* counter : row) c.push_back(counter->Value());
  }
  return c;
}

// What no registered handler sees is counted by the dispatcher: commands without a
// handler (or without a record), and "report" through its callback. A handler's own
// outcomes are its to count.
TEST_F(Dispatch, CountsWhatNoHandlerSees) {
  using ahu::metrics::Command;
  using ahu::metrics::CommandOutcome;
  struct Case {
    const char* payload;
    bool reportFails;
    std::optional<std::pair<Command, CommandOutcome>> counted;
  };
  const Case cases[] = {
      {R"({"data":{"cmd":"setPower"}})", false, {{Command::SetPower, CommandOutcome::NoHandler}}},
      {R"({"data":{"cmd":"noSuchCommand"}})", false, {{Command::Other, CommandOutcome::NoHandler}}},
      {R"({"deviceCode":"D"})", false, {{Command::Other, CommandOutcome::NoHandler}}},
      {R"({"data":{"cmd":"report"}})", false, {{Command::Report, CommandOutcome::Ok}}},
      {R"({"data":{"cmd":"report"}})", true, {{Command::Report, CommandOutcome::Failed}}},
      {R"({"data":{"cmd":"setMode"}})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SetReportCallback(c.reportFails ? Error::New("callback failed") : Error{});
    auto expected = CommandCounts();
    if (c.counted) {
      ++expected[ahu::metrics::Index(c.counted->first) * ahu::metrics::kCommandOutcomes +
                 ahu::metrics::Index(c.counted->second)];
    }
    Dispatch1(c.payload);
    EXPECT_EQ(CommandCounts(), expected) << c.payload;
  }
}

TEST_F(Dispatch, HandlerGetsTheWholeEnvelopeWithParamsAsDecoded) {
  Dispatch1(R"({"action":"devSend","deviceCode":"D","subDeviceId":"S","msgId":7,)"
            R"("timestamp":1700000000,"data":{"cmd":"setMode","params":{"mode":2,"name":"x",)"
            R"("list":[1,2.5]}}})");
  ASSERT_EQ(calls.size(), 1u);
  const CloudSend& e = calls[0].envelope;
  EXPECT_EQ(e.Action, "devSend");
  EXPECT_EQ(e.DeviceCode, "D");
  EXPECT_EQ(e.SubDeviceId, "S");
  EXPECT_EQ(e.MsgId, 7);
  EXPECT_EQ(e.Timestamp, 1700000000);
  ASSERT_TRUE(e.Data);
  EXPECT_EQ(e.Data->Cmd, "setMode");
  const auto& params = e.Data->Params;
  ASSERT_TRUE(params.is_object());
  EXPECT_TRUE(params["mode"].is_number_float()) << "numbers are decoded as doubles";
  EXPECT_EQ(params["mode"].get<double>(), 2.0);
  EXPECT_EQ(params["name"], "x");
  EXPECT_TRUE(params["list"][0].is_number_float());
  EXPECT_EQ(params["list"][1].get<double>(), 2.5);
}

TEST_F(Dispatch, BackToBackCommandsAreHeldApartByTheOffer) {
  // As the MQTT client's dispatch task does: one message after the other.
  loop.Run([](nimbra::v2::Gateway& g) -> asio::awaitable<void> {
    // Named first: g++ 12 mishandles temporaries inside an awaited expression.
    auto first = g.commandHandler({"c", R"({"subDeviceId":"A","data":{"cmd":"setMode"}})"});
    co_await std::move(first);
    auto second = g.commandHandler({"c", R"({"subDeviceId":"B","data":{"cmd":"setMode"}})"});
    co_await std::move(second);
  }(*gateway));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].envelope.SubDeviceId, "B");
  EXPECT_EQ(calls[1].at - calls[0].at, kOffer);
  EXPECT_EQ(log->Count(kTimeout), 2);
}

TEST_F(Dispatch, DuplicateRegistrationKeepsTheFirstHandler) {
  const Error duplicate = gateway->RegisterCommand("setMode", recorder("second"));
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate.Text(), "重复注册");
  Dispatch1(R"({"data":{"cmd":"setMode"}})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "setMode");
}

TEST_F(Dispatch, CommandNamesAreCaseSensitive) {
  EXPECT_FALSE(gateway->RegisterCommand("SETMODE", recorder("SETMODE")));
  Dispatch1(R"({"data":{"cmd":"SETMODE"}})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "SETMODE");
}

// Every large allocation on the way from payload to handler fails in turn: none of the
// failures escapes the dispatcher. Reading or mapping drops the envelope with the
// decoder's line; the handler's copy of the envelope fails the handler.
TEST_F(Dispatch, AllocationFailuresDropTheEnvelopeOrFailTheHandler) {
  constexpr size_t kLarge = 1 << 20;
  const std::string payload = R"({"subDeviceId":"S","data":{"cmd":"setMode","params":")" +
                              std::string(kLarge, 'x') + R"("}})";
  size_t dropped = 0;
  for (size_t skip = 0; skip < 20; ++skip) {
    log->Clear();
    calls.clear();
    ahu::mqtt::Message message{"c", payload};  // copied before the failures begin
    ahu::testing::FailLargeAllocation failure(kLarge, skip);
    EXPECT_NO_THROW(loop.Run(gateway->commandHandler(std::move(message))))
        << "large allocation " << skip;
    if (!failure.Failed()) {
      ASSERT_EQ(calls.size(), 1u);  // none left to fail: the command ran
      break;
    }
    const auto lines = log->Texts();
    EXPECT_TRUE(calls.empty()) << "large allocation " << skip;
    if (!lines.empty() && lines[0] == "error message format :std::bad_alloc") {
      EXPECT_EQ(lines.size(), 1u);
      ++dropped;
    } else {
      ExpectLines(lines, {Receiving("setMode"), "执行指令失败:setMode", kTimeout});
    }
  }
  EXPECT_GE(dropped, 2u) << "reading and mapping each allocate the params text";
}

TEST_F(Dispatch, NestingWithinTheLimitIsAccepted) {
  Dispatch1(R"({"data":{"cmd":"setMode","params":)" + DeepArrays(200) + "}}");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].envelope.Data->Params.is_array());
}

}  // namespace
}  // namespace ahu::testing
