// Uplink messages without a session: the bytes of devSend (seen on the "payload:" line),
// the DevReport reference record, and calls made before Connect.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "base/json/json.h"
#include "metrics/gateway.h"
#include "nimbra-sdk/v2/stored_uplink.h"
#include "tests/base/log/journal_pipe.h"
#include "tests/nimbra-sdk/support/support.h"

namespace ahu::testing {

// A params record of the kind the gateway reports (its keys, its field order).
struct SampleStatus {
  int64_t Power = 1;
  std::string Mode = "cool";
  uint16_t FanLevel = 3;
  bool Online = true;
  double Temp = 22.5;
};

}  // namespace ahu::testing

// Declared at global scope because a specialization must sit in a namespace that encloses
// ahu::json, and before the first ParamsOf(status), which needs it.
template <>
struct ahu::json::Describe<ahu::testing::SampleStatus> {
  using R = ahu::testing::SampleStatus;
  // The tuple's order is the order of the keys in the message, and each second string is the key
  // written: FanLevel goes out as "fan_level", third. The expected text in ReportBytes depends on
  // both.
  static constexpr auto fields =
      std::make_tuple(Field{"Power", "power", &R::Power}, Field{"Mode", "mode", &R::Mode},
                      Field{"FanLevel", "fan_level", &R::FanLevel},
                      Field{"Online", "online", &R::Online}, Field{"Temp", "temp", &R::Temp});
};

namespace ahu::testing {
namespace {

const std::string kTimestampKey = "\"timestamp\":";

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The "timestamp" of a message, checked to lie within [from, to].
int64_t TimestampOf(const std::string& json, int64_t from, int64_t to) {
  // Finds the first match. The quotes and colon in the key make the number start right behind it.
  const auto at = json.find(kTimestampKey);
  EXPECT_NE(at, std::string::npos) << json;
  // EXPECT_NE does not stop the function. Without this return, npos plus the key's 12 characters
  // would wrap to 11 and stoll would parse from the middle of the message.
  if (at == std::string::npos) return -1;
  // stoll stops at the first character that is not a digit, here the comma before "data", so the
  // tail need not be cut off.
  const int64_t t = std::stoll(json.substr(at + kTimestampKey.size()));
  EXPECT_GE(t, from);
  EXPECT_LE(t, to);
  return t;
}

// Inheriting GatewayUnderTest lets the tests use gateway, config, log and loop directly.
// GoogleTest builds a new fixture for each test, so changes to config do not carry over.
class Uplink : public ::testing::Test, protected GatewayUnderTest {
 protected:
  // Reports once and returns the one stdout write it made.
  std::string ReportLine(const std::string& subDeviceId, const std::string& cmd,
                         const ahu::json::Params& params) {
    // The capture must stand before the report and ends with this call, so a caller can open
    // another one afterwards.
    StdoutCapture out;
    const auto error = gateway->ReportStatus(subDeviceId, cmd, params);
    EXPECT_FALSE(error) << error.Text();
    auto writes = out.Records();
    // ASSERT_EQ cannot be used in a function that returns a value, so the check goes on and the
    // return below guards against an empty list.
    EXPECT_EQ(writes.size(), 1u);
    return writes.empty() ? std::string() : writes[0];
  }
};

// The inputs are raw bytes. The expected forms carry their own quotes, because the test pastes
// them into the message as they are.
struct ReportCase {
  const char* name;
  std::string deviceCode;
  std::string subDeviceId;
  std::string cmd;
  std::string subDeviceIdJson;  // the expected JSON forms
  std::string deviceCodeJson;
  std::string cmdJson;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name when a test fails.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

const ReportCase kReports[] = {
    {"Plain", "gw-code", "861234567890123", "status", R"("861234567890123")", R"("gw-code")",
     R"("status")"},
    {"InvalidUtf8AndControlBytes", "gw-code", "a\xff\x01<b\xc3", "status",
     R"("a\ufffd\u0001\u003cb\ufffd")", R"("gw-code")", R"("status")"},
    {"EscapedCharacters", "gw\"\\", "tab\tline\n&>", "st\r", R"("tab\tline\n\u0026\u003e")",
     R"("gw\"\\")", R"("st\r")"},
    {"EmptyDeviceCode", "", "S", "status", R"("S")", R"("")", R"("status")"},
    {"Utf8PassesThrough", "网关",
     "\xe2\x80\xa8"
     "设备",
     "状态", R"("\u2028设备")", R"("网关")", R"("状态")"},
};

class ReportBytes : public Uplink, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportBytes, PayloadLineIsTheDevSendMessage) {
  const ReportCase& c = GetParam();
  config.DeviceCode = c.deviceCode;  // the gateway reads its configuration at each call
  const SampleStatus status;
  // The clock is read on both sides of the report, since the second may turn in between. The
  // timestamp found within those bounds is then put into the expected text, so the whole line can
  // be compared byte for byte.
  const int64_t before = NowSeconds();
  const std::string line = ReportLine(c.subDeviceId, c.cmd, ahu::json::ParamsOf(status));
  const int64_t after = NowSeconds();

  const int64_t t = TimestampOf(line, before, after);
  // fmt needs each literal brace doubled, so the six at the end are three: params, data and the
  // message. The newline has its own ordinary literal because a raw one would keep the backslash.
  EXPECT_EQ(line, fmt::format(R"(payload:{{"action":"devSend","msgId":1,"subDeviceId":{},)"
                              R"("deviceCode":{},"timestamp":{},"data":{{"cmd":{},"params":)"
                              R"({{"power":1,"mode":"cool","fan_level":3,"online":true,)"
                              R"("temp":22.5}}}}}})"
                              "\n",
                              c.subDeviceIdJson, c.deviceCodeJson, t, c.cmdJson));
}

INSTANTIATE_TEST_SUITE_P(Messages, ReportBytes, ::testing::ValuesIn(kReports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uplink, DecodedValuesAreWrittenAsParams) {
  // nlohmann::json keeps object keys sorted, so "b" before "a" here comes out as "a" before "b",
  // unlike a described struct, which keeps its field order.
  const nlohmann::json params = nlohmann::json::parse(R"({"b":[1,2.5,null],"a":"x"})");
  const std::string line = ReportLine("S", "echo", ahu::json::ParamsOf(params));
  EXPECT_NE(line.find(R"("data":{"cmd":"echo","params":{"a":"x","b":[1,2.5,null]}}})"),
            std::string::npos)
      << line;
}

TEST_F(Uplink, EmptyParamsAreNull) {
  const std::string line = ReportLine("S", "status", ahu::json::Params{});
  // Only the end is compared, as the timestamp before it varies. The key "params" stays in the
  // message with the value null.
  EXPECT_TRUE(line.ends_with(R"("data":{"cmd":"status","params":null}})"
                             "\n"))
      << line;
}

TEST_F(Uplink, UnwritableParamsAreAnErrorAndNothingIsPrinted) {
  StdoutCapture out;
  // A list of pairs that start with a string becomes an object, here {"temp": NaN}. JSON has no
  // form for NaN, so the report must fail before its line is written.
  const nlohmann::json params = {{"temp", std::numeric_limits<double>::quiet_NaN()}};
  const auto error = gateway->ReportStatus("S", "status", ahu::json::ParamsOf(params));
  EXPECT_TRUE(error);
  EXPECT_FALSE(error.Text().empty());
  EXPECT_TRUE(out.Records().empty());
}

TEST_F(Uplink, EveryReportPrintsItsOwnLineWhateverDebugSays) {
  config.Debug = false;
  StdoutCapture out;
  const SampleStatus status;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(
        gateway->ReportStatus("S" + std::to_string(i), "status", ahu::json::ParamsOf(status)));
  }
  const auto writes = out.Records();
  // ASSERT, because the loop below indexes up to writes[2].
  ASSERT_EQ(writes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(writes[i].starts_with("payload:{\"action\":\"devSend\""));
    EXPECT_NE(writes[i].find("\"subDeviceId\":\"S" + std::to_string(i) + "\""), std::string::npos);
    // The first newline must also be the last byte, which rules out both a missing newline and a
    // second one.
    EXPECT_EQ(writes[i].find('\n'), writes[i].size() - 1) << "one line, ended once";
  }
  EXPECT_TRUE(log->Texts().empty()) << "the payload line is not an SDK log line";
}

// On the journal's stream the report line is an info line, its bytes otherwise the same.
TEST_F(Uplink, OnTheJournalTheReportLineIsAnInfoLine) {
  const SampleStatus status;
  // Taken before the pipe is opened, so that this copy has no journal prefix.
  const std::string plain = ReportLine("S", "status", ahu::json::ParamsOf(status));
  JournalPipe pipe(JournalStream::Stdout);
  EXPECT_FALSE(gateway->ReportStatus("S", "status", ahu::json::ParamsOf(status)));
  const std::string out = pipe.Finish();
  // journald reads a leading <N> as the syslog priority, and 6 is info.
  EXPECT_EQ(out.substr(0, 3), "<6>");
  // The timestamps of the two reports may differ by a second; the rest may not.
  const auto withoutTime = [](std::string line) {
    const size_t at = line.find("\"timestamp\":");
    // Erases from the key up to, but not including, the next comma. Everything else is compared,
    // msgId included, so both reports must carry the same one.
    return at == std::string::npos ? line : line.erase(at, line.find(',', at) - at);
  };
  EXPECT_EQ(withoutTime(out.substr(3)), withoutTime(plain));
}

// Unlike ReportStatus, these two calls print no payload line, and being offline adds nothing to
// the SDK log either.
TEST_F(Uplink, LoginAndLogoutBeforeConnectAreNoErrors) {
  StdoutCapture out;
  EXPECT_FALSE(gateway->SubDeviceLogin("gw-code", "S"));
  EXPECT_FALSE(gateway->SubDeviceLogout("gw-code", "S"));
  EXPECT_TRUE(out.Records().empty());
  EXPECT_TRUE(log->Texts().empty());
}

// Before Connect there is no session: every message is counted as published and dropped.
TEST_F(Uplink, MessagesWithoutASessionAreCountedAsDroppedByKind) {
  using ahu::metrics::DropReason;
  using ahu::metrics::Index;
  using Kind = ahu::metrics::Uplink;
  // The counters are compared with a snapshot taken before the calls, not with zero, so earlier
  // counts do not matter.
  auto& m = ahu::metrics::Gateway();
  auto counts = [&m] {
    std::vector<uint64_t> c;
    // Three entries for each kind: published, dropped as not connected, dropped as store full. The
    // sums below rely on this order.
    for (size_t u = 0; u < ahu::metrics::kUplinks; ++u) {
      c.push_back(m.uplinkPublished[u]->Value());
      c.push_back(m.uplinkDropped[u][Index(DropReason::NotConnected)]->Value());
      c.push_back(m.uplinkDropped[u][Index(DropReason::StoreFull)]->Value());
    }
    return c;
  };
  const auto before = counts();
  StdoutCapture out;
  EXPECT_FALSE(gateway->SubDeviceLogin("gw-code", "S"));
  EXPECT_FALSE(gateway->SubDeviceLogout("gw-code", "S"));
  EXPECT_FALSE(gateway->SubDeviceLogout("gw-code", "S"));
  EXPECT_FALSE(gateway->ReportStatus("S", "status", ahu::json::ParamsOf(nlohmann::json{})));
  auto expected = before;
  // Two logouts, for example, raise both published and not-connected by 2. The store-full entry,
  // at offset 2, must stay as it was.
  for (auto [kind, n] : {std::pair{Kind::DevLogin, 1}, {Kind::DevLogout, 2}, {Kind::DevSend, 1}}) {
    expected[3 * Index(kind)] += n;      // published
    expected[3 * Index(kind) + 1] += n;  // dropped: not connected
  }
  // From this thread they cross to the io_context's, where they are counted.
  loop.RunUntil([&] { return counts() == expected; });
  // Compared once more so that a mismatch prints both lists.
  EXPECT_EQ(counts(), expected);
}

// Tag 0 means no known action. The value must match up to its closing quote, so devSendX is not
// devSend, "action" must be the first key, and a cut-off or empty payload also gives 0.
TEST(UplinkTag, IsReadFromTheActionKey) {
  const std::pair<std::string, uint8_t> cases[] = {
      {R"({"action":"devLogin","msgId":1})", 1},
      {R"({"action":"devLogout","msgId":1})", 2},
      {R"({"action":"devSend","msgId":1})", 3},
      {R"({"action":"devSendX"})", 0},
      {R"({"msgId":1,"action":"devSend"})", 0},  // not written by this gateway
      {R"({"action":"dev)", 0},
      {"", 0},
  };
  for (const auto& [payload, tag] : cases) {
    EXPECT_EQ(nimbra::v2::UplinkTag(payload), tag) << payload;
  }
}

}  // namespace
}  // namespace ahu::testing
