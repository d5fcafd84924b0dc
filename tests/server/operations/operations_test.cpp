/*
 * Checks which frames each unit operation hands to its session, in what order, and what it returns
 * when the session is closed. Each test runs an operation to its end on a fresh RecordingClient,
 * then compares the frames recorded in `taken` with expected ones. Register writes are followed by
 * a status poll, except for power off and the valves, which send a single frame. The last tests
 * close the session before or between frames and look at `attempts` as well, which also counts
 * refused frames.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/server/operations/recording_client.h"
#include "tests/support/modbus_frames.h"

namespace ahu::server {
namespace {

using testing::RecordingClient;
using testing::RunToEnd;

// Expected frames come from tests/support (built by hand, with the reference CRC), not
// from the gateway's Modbus encoder.
Frame writeFrame(uint16_t reg, uint16_t value) { return testing::WriteOneRegister(reg, value); }
const Frame& statusPoll() { return testing::kStatusPoll; }

// Frames as a unit's log shows them, byte for byte, CRC included.
struct KnownCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything; the client
  // reaches them as the argument.
  asio::awaitable<Error> (*operation)(RecordingClient&);
  std::vector<Frame> frames;
};

void PrintTo(const KnownCase& c, std::ostream* os) { *os << c.name; }

class KnownFrames : public ::testing::TestWithParam<KnownCase> {};

TEST_P(KnownFrames, AreHandedOverInOrder) {
  const auto& c = GetParam();
  auto client = std::make_shared<RecordingClient>();
  // RunToEnd gives the operation's Error, which converts to false when there is none.
  EXPECT_FALSE(RunToEnd(c.operation(*client)));
  EXPECT_EQ(client->taken, c.frames);
}

// A write reads as slave 02, function 10, register, register count 00 01, byte count 02, value,
// CRC. For 25 degrees that is register 00 0E (14) and value 00 19. The poll asks for 0x54 = 84
// registers, which is 168 bytes of answer.
INSTANTIATE_TEST_SUITE_P(
    Operations, KnownFrames,
    ::testing::Values(
        KnownCase{"PowerOff",
                  [](RecordingClient& c) { return c.PowerOff(); },
                  {{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0xB2, 0xA0}}},
        KnownCase{"PowerOnThenPoll",
                  [](RecordingClient& c) { return c.PowerOn(); },
                  {{0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x60},
                   {0x02, 0x03, 0x00, 0x00, 0x00, 0x54, 0x44, 0x06}}},
        KnownCase{"Mode2ThenPoll",
                  [](RecordingClient& c) { return c.SetMode(2); },
                  {{0x02, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x02, 0x32, 0xB0},
                   {0x02, 0x03, 0x00, 0x00, 0x00, 0x54, 0x44, 0x06}}},
        KnownCase{"Temperature25ThenPoll",
                  [](RecordingClient& c) { return c.SetTemp(25); },
                  {{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44},
                   {0x02, 0x03, 0x00, 0x00, 0x00, 0x54, 0x44, 0x06}}},
        KnownCase{"Valve1WithoutPoll",
                  [](RecordingClient& c) {
                    return c.SetValvePower({1, 0, 0, 0, 0});
                  },
                  {{0x02, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x35}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
  const char* name;
  // A pointer to a member of Client, applied below to the RecordingClient, so one test body serves
  // all operations that take a single uint16_t.
  asio::awaitable<Error> (Client::*operation)(uint16_t);
  uint16_t reg;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name << " (register " << c.reg << ")";
}

class RegisterOperations : public ::testing::TestWithParam<WriteCase> {};

// Each value goes out unchanged, big-endian, with no range check.
TEST_P(RegisterOperations, WriteTheirRegisterThenPoll) {
  const auto& c = GetParam();
  // Covers zero, a value with two different bytes (0x1234, which shows swapped bytes) and 65535,
  // the largest the type holds.
  for (const uint16_t value : {0, 2, 25, 0x1234, 65535}) {
    // A new client for each value, so `taken` holds the frames of this call alone.
    auto client = std::make_shared<RecordingClient>();
    EXPECT_FALSE(RunToEnd(((*client).*c.operation)(value)));
    // Must stop the test on failure, because the lines below index both frames.
    ASSERT_EQ(client->taken.size(), 2u) << value;
    EXPECT_EQ(client->taken[0], writeFrame(c.reg, value)) << value;
    // Bytes 7 and 8 follow slave, function, register, count and byte count. For 0x1234 they are
    // 0x12 and 0x34, checked here without relying on the helper that built the expected frame.
    EXPECT_EQ(client->taken[0][7], value >> 8);
    EXPECT_EQ(client->taken[0][8], value & 0xFF);
    EXPECT_EQ(client->taken[1], statusPoll());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Registers, RegisterOperations,
    ::testing::Values(WriteCase{"SetMode", &Client::SetMode, 1},
                      WriteCase{"SetNewFan", &Client::SetNewFan, 2},
                      WriteCase{"SetFanSpeed", &Client::SetFanSpeed, 4},
                      WriteCase{"SetTemp", &Client::SetTemp, 14},
                      WriteCase{"SetFanGateThreeLevel", &Client::SetFanGateThreeLevel, 8},
                      WriteCase{"SetFanGateFourLevel", &Client::SetFanGateFourLevel, 9},
                      WriteCase{"SetFanGateFiveLevel", &Client::SetFanGateFiveLevel, 10}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValveCase {
  const char* name;
  schema::SetValvePowerReq req;
  Frame frame;  // the one frame handed over
};

void PrintTo(const ValveCase& c, std::ostream* os) {
  *os << c.name << " (valves " << c.req.Valve1 << " " << c.req.Valve2 << " " << c.req.Valve3 << " "
      << c.req.Valve4 << " " << c.req.Valve5 << ")";
}

class ValvePower : public ::testing::TestWithParam<ValveCase> {};

TEST_P(ValvePower, OneWriteOfTheLastValveSetToOneAndNoPoll) {
  const auto& c = GetParam();
  auto client = std::make_shared<RecordingClient>();
  EXPECT_FALSE(RunToEnd(client->SetValvePower(c.req)));
  // Comparing the whole list also proves that no poll followed. An empty expected frame still
  // means one hand-over, of a frame without bytes.
  EXPECT_EQ(client->taken, std::vector<Frame>{c.frame});
}

// Valve n stands for the value 1 << (n - 1), and the highest valve equal to 1 wins instead of
// being combined: valves 2 and 4 give 8, not 10, and all five give 16. Values such as 2 or 65535
// count as not set.
INSTANTIATE_TEST_SUITE_P(
    Register5, ValvePower,
    ::testing::Values(ValveCase{"Valve1", {1, 0, 0, 0, 0}, writeFrame(5, 1)},
                      ValveCase{"Valve2And4", {0, 1, 0, 1, 0}, writeFrame(5, 8)},
                      ValveCase{"Valve3", {0, 0, 1, 0, 0}, writeFrame(5, 4)},
                      ValveCase{"AllSet", {1, 1, 1, 1, 1}, writeFrame(5, 16)},
                      ValveCase{"OnlyExactlyOneCounts", {1, 2, 65535, 0, 3}, writeFrame(5, 1)},
                      ValveCase{"NoneSetGivesEmptyFrame", {2, 0, 0, 0, 0}, Frame{}},
                      ValveCase{"AllZeroGivesEmptyFrame", {0, 0, 0, 0, 0}, Frame{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitOperations, ClosedSessionRefusesTheFirstFrameAndGetsNoMore) {
  auto client = std::make_shared<RecordingClient>();
  client->FireClose();
  const Error err = RunToEnd(client->PowerOn());
  EXPECT_EQ(err, client->closedError);
  // The refused write is the one attempt; the poll is not tried after it.
  EXPECT_EQ(client->attempts, 1u);
  EXPECT_TRUE(client->taken.empty());
}

TEST(UnitOperations, SessionClosingAfterTheWriteSkipsThePoll) {
  auto client = std::make_shared<RecordingClient>();
  // The session takes one frame and then closes, so the write succeeds and the poll meets a closed
  // session.
  client->closeAfter = 1;
  const Error err = RunToEnd(client->SetTemp(22));
  EXPECT_EQ(err, client->closedError);
  // The poll was attempted and refused, hence two attempts but one frame taken, and its error is
  // what the operation returns.
  EXPECT_EQ(client->attempts, 2u);
  EXPECT_EQ(client->taken, std::vector<Frame>{writeFrame(14, 22)});
}

TEST(UnitOperations, ValvePowerOnClosedSessionReturnsItsError) {
  auto client = std::make_shared<RecordingClient>();
  client->FireClose();
  // Valve 3 is set, so there is a real frame to refuse; the error must come back although no poll
  // follows this write.
  EXPECT_EQ(RunToEnd(client->SetValvePower({0, 0, 1, 0, 0})), client->closedError);
  EXPECT_TRUE(client->taken.empty());
}

}  // namespace
}  // namespace ahu::server
