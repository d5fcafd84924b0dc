/*
 * Builds status answers byte by byte and checks what decodeStatus, the poll frame and the JSON
 * output make of them. Most tests fill a RegisterFile, let answer() wrap it in header and CRC, and
 * pass the frame to decodeOk(), which expects no error and returns the status. Two parameter
 * tables cover the raw fields and the gate flags, one row per case. Tests that alter a finished
 * frame must put a new CRC on it, unless a CRC error is what they want.
 */
#include "server/status.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "tests/support/modbus_frames.h"

namespace ahu::server {
namespace {

using Bytes = std::vector<uint8_t>;
using RegisterFile = std::array<uint16_t, 84>;

// The reference CRC (bit by bit, tests/support), not the gateway's table.
uint16_t crcOf(std::span<const uint8_t> bytes) {
  return testing::Crc16Modbus(bytes.data(), bytes.size());
}

// The frame must not carry a CRC yet, or the new one would also cover the old.
void appendCrc(Bytes& frame) { frame = testing::WithCrc(std::move(frame)); }

// The unit's answer to the status poll: 02 03 A8, the registers big-endian, CRC.
Bytes answer(const RegisterFile& regs) {
  // 0xA8 is 168, the byte count of 84 registers. Register r therefore starts at byte 3 + 2r, and
  // the CRC fills bytes 171 and 172 of a 173-byte frame; tests below index by these offsets.
  Bytes frame{0x02, 0x03, 0xA8};
  for (const uint16_t r : regs) {
    frame.push_back(r >> 8);
    frame.push_back(r & 0xFF);
  }
  appendCrc(frame);
  return frame;
}

schema::StatusResponse decodeOk(const Bytes& frame) {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and needs a void function.
  // After a failure the caller still goes on with the returned status.
  auto [status, err] = decodeStatus(frame);
  EXPECT_FALSE(err) << err.Text();
  return status;
}

// Read as a Modbus request: slave 2, Read Holding Registers, from register 0 as many
// registers as an answer of the unit holds (the decoder reads 84), and a sound CRC.
TEST(StatusPollFrame, ReadsEveryRegisterTheDecoderReports) {
  const Bytes frame = statusPollFrame();
  // Must stop the test on failure, since the lines below index the frame.
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[0], 2) << "slave";
  EXPECT_EQ(frame[1], 3) << "function: read holding registers";
  EXPECT_EQ(frame[2] << 8 | frame[3], 0) << "first register";
  // Compared with RegisterFile's own size, so the poll and the answers built here cannot drift
  // apart.
  EXPECT_EQ(frame[4] << 8 | frame[5], static_cast<int>(RegisterFile{}.size())) << "quantity";
  EXPECT_TRUE(testing::HasValidCrc(frame));
}

// A field reported as one register's raw value.
struct RawField {
  const char* name;
  size_t reg;
  // A plain function pointer: the lambdas in the table convert to it only while they capture
  // nothing.
  int64_t (*get)(const schema::StatusResponse&);
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in place of
// raw bytes.
void PrintTo(const RawField& f, std::ostream* os) { *os << f.name << " <- register " << f.reg; }

class RawFields : public ::testing::TestWithParam<RawField> {};

// Every register holds a value of its own (0x1100 + its number), so that a field read from
// the wrong register shows; the gate registers (5, 7 to 10) stay 0 here.
TEST_P(RawFields, FieldIsItsRegistersValue) {
  const RawField& f = GetParam();
  RegisterFile regs{};
  // Register 27, for example, holds 0x111B, so a Temperature taken from register 28 would show up
  // as 0x111C.
  for (size_t r = 0; r < regs.size(); ++r) regs[r] = static_cast<uint16_t>(0x1100 + r);
  regs[5] = 0;
  for (size_t r = 7; r <= 10; ++r) regs[r] = 0;
  EXPECT_EQ(f.get(decodeOk(answer(regs))), static_cast<int64_t>(0x1100 + f.reg));
}

using S = schema::StatusResponse;
INSTANTIATE_TEST_SUITE_P(
    Registers, RawFields,
    ::testing::Values(
        RawField{"Power", 0, [](const S& s) -> int64_t { return s.Power; }},
        RawField{"Mode", 1, [](const S& s) -> int64_t { return s.Mode; }},
        RawField{"NewFan", 2, [](const S& s) -> int64_t { return s.NewFan; }},
        RawField{"FanSpeed", 4, [](const S& s) -> int64_t { return s.FanSpeed; }},
        RawField{"SetTemp", 14, [](const S& s) -> int64_t { return s.SetTemp; }},
        RawField{"Temperature", 27, [](const S& s) -> int64_t { return s.Temperature; }},
        RawField{"Humidity", 28, [](const S& s) -> int64_t { return s.Humidity; }},
        RawField{"AirQuality", 35, [](const S& s) -> int64_t { return s.AirQuality; }},
        RawField{"CO2", 36, [](const S& s) -> int64_t { return s.CO2; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeStatus, PowerIsNeverNegative) {
  RegisterFile regs{};
  regs[0] = 0xFFFF;
  // Read as a signed 16-bit value, 0xFFFF would come out as -1.
  EXPECT_EQ(decodeOk(answer(regs)).Power, 65535);
}

TEST(DecodeStatus, LevelsComeFromRegisters7To10AndGateTwoHasNone) {
  RegisterFile regs{};
  // A level taken from any register but 7 to 10 would read 65535, including one for gate two,
  // which must stay 0.
  regs.fill(0xFFFF);
  regs[7] = 3;
  regs[8] = 40;
  regs[9] = 45;
  regs[10] = 90;
  const auto s = decodeOk(answer(regs));
  EXPECT_EQ(s.FanGateOneLevel, 3);
  EXPECT_EQ(s.FanGateTwoLevel, 0);
  EXPECT_EQ(s.FanGateThreeLevel, 40);
  EXPECT_EQ(s.FanGateFourLevel, 45);
  EXPECT_EQ(s.FanGateFiveLevel, 90);
}

struct GateCase {
  const char* name;
  uint16_t reg5;
  std::array<uint16_t, 4> levels;  // registers 7 to 10
  std::array<int64_t, 5> flags;    // gate one to gate five
};

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.name << " (register 5 = " << c.reg5 << ", levels " << c.levels[0] << " " << c.levels[1]
      << " " << c.levels[2] << " " << c.levels[3] << ")";
}

class GateFlags : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateFlags, BitsAndLevelOverride) {
  const auto& c = GetParam();
  RegisterFile regs{};
  regs[5] = c.reg5;
  // The levels skip gate two: registers 7, 8, 9 and 10 belong to gates one, three, four and five.
  for (size_t i = 0; i < 4; ++i) regs[7 + i] = c.levels[i];
  const auto s = decodeOk(answer(regs));
  const std::array<int64_t, 5> flags{s.FanGateOne, s.FanGateTwo, s.FanGateThree, s.FanGateFour,
                                     s.FanGateFive};
  EXPECT_EQ(flags, c.flags);
}

// A flag carries the value of its bit, not 1: 0x00A0 is 128 + 32, gates one and three. A nonzero
// level replaces the flag with 1, and register 7 does so for gates one and two together. In
// LevelOneBeatsBits 0x00F8 alone would give 128, 64, 32, 16, 8; level 3 in register 7 turns the
// first two into 1.
INSTANTIATE_TEST_SUITE_P(
    Register5, GateFlags,
    ::testing::Values(GateCase{"OneAndThree", 0x00A0, {0, 0, 0, 0}, {128, 0, 32, 0, 0}},
                      GateCase{"AllBits", 0x00F8, {0, 0, 0, 0}, {128, 64, 32, 16, 8}},
                      GateCase{"OtherBitsIgnored", 0xFF07, {0, 0, 0, 0}, {0, 0, 0, 0, 0}},
                      GateCase{"LevelOneSetsOneAndTwo", 0x0000, {3, 0, 0, 0}, {1, 1, 0, 0, 0}},
                      GateCase{"LevelOneBeatsBits", 0x00F8, {3, 0, 0, 0}, {1, 1, 32, 16, 8}},
                      GateCase{"EachLevelItsGate", 0x0000, {0, 1, 2, 3}, {0, 0, 1, 1, 1}},
                      GateCase{"LevelsBeatAllBits", 0xFFFF, {1, 1, 1, 1}, {1, 1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeStatus, CorruptedByteGivesCrcErrorInDecimal) {
  RegisterFile regs{};
  regs[0] = 1;
  regs[27] = 215;
  Bytes frame = answer(regs);
  // Byte 40 is the low byte of register 18. The CRC is left as it was, so it no longer fits.
  frame[40] ^= 0x01;
  // Modbus sends the CRC low byte first, unlike the registers.
  const uint16_t received = static_cast<uint16_t>(frame[172] << 8 | frame[171]);
  const uint16_t computed = crcOf(std::span(frame).first(171));
  ASSERT_NE(received, computed);

  const auto [status, err] = decodeStatus(frame);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "modbus: response crc '" + std::to_string(received) +
                            "' does not match expected '" + std::to_string(computed) + "'");
  // The registers held 1 and 215, so zeros here show that nothing decoded comes back with the
  // error.
  EXPECT_EQ(status.Power, 0);
  EXPECT_EQ(status.Temperature, 0);
}

// The header bytes are covered by the CRC only; the decoder does not check them itself.
TEST(DecodeStatus, HeaderEntersOnlyTheCrc) {
  RegisterFile regs{};
  regs[1] = 2;
  Bytes frame = answer(regs);
  frame[2] = 0x10;
  // Cuts off the old two-byte CRC, so the new one covers the changed header.
  frame.resize(171);
  appendCrc(frame);
  EXPECT_EQ(decodeOk(frame).Mode, 2);
}

TEST(DecodeStatus, ShortFrameReadsMissingRegistersAsZero) {
  // Registers 0 and 1, then an odd byte, then the CRC.
  Bytes frame{0x02, 0x03, 0x05, 0x00, 0x01, 0x00, 0x04, 0x7F};
  appendCrc(frame);
  const auto s = decodeOk(frame);
  EXPECT_EQ(s.Power, 1);
  EXPECT_EQ(s.Mode, 4);
  EXPECT_EQ(s.NewFan, 0);  // register 2 would need the odd byte and one more
  EXPECT_EQ(s.CO2, 0);
}

TEST(DecodeStatus, FrameWithoutRoomForACrcIsAnError) {
  for (const Bytes& frame : {Bytes{}, Bytes{0x02}}) {
    // Neither zero bytes nor one can hold the two-byte CRC.
    const auto [status, err] = decodeStatus(frame);
    ASSERT_TRUE(err) << frame.size();
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(err.Text().rfind("modbus: ", 0), 0u) << err.Text();
  }
}

TEST(StatusJson, AllNineteenKeysInFieldOrder) {
  RegisterFile regs{};
  regs[0] = 1;
  regs[1] = 2;
  regs[2] = 1;
  regs[4] = 3;
  // Sets bits for gates one and three, but register 8 holds 40, so the JSON shows 128 for gate one
  // and 1, not 32, for gate three.
  regs[5] = 0x00A0;
  regs[8] = 40;
  regs[14] = 24;
  regs[27] = 215;
  regs[28] = 55;
  regs[35] = 12;
  regs[36] = 65535;
  EXPECT_EQ(json::ToString(decodeOk(answer(regs))),
            R"({"power":1,"mode":2,"new_fan":1,"fan_speed":3,"set_temp":24,)"
            R"("temperature":215,"humidity":55,"air_quality":12,"co2":65535,)"
            R"("fan_gate_one":128,"fan_gate_two":0,"fan_gate_three":1,"fan_gate_four":0,)"
            R"("fan_gate_five":0,"fan_gate_one_level":0,"fan_gate_two_level":0,)"
            R"("fan_gate_three_level":40,"fan_gate_four_level":0,"fan_gate_five_level":0})");
}

}  // namespace
}  // namespace ahu::server
