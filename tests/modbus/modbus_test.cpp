/*
 * Checks the bytes of modbus request frames and the errors returned instead of them. Encode puts
 * the slave address and function code before the data and the CRC after it, and
 * WriteMultipleRegisters adds register, quantity and byte count in front of the values. The tests
 * first fix the limits on size and quantity, then the place of each field, then compare whole
 * frames for single registers. A failed call is expected to give an error text and an empty frame.
 */
#include "modbus/modbus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/crc.h"

namespace ahu::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// The last two bytes must be the CRC of the others, low byte first.
void expectValidCrc(const Bytes& frame) {
  // Without this check, size() - 2 would wrap around for a shorter frame. A failed ASSERT leaves
  // just this helper; the calling test goes on.
  ASSERT_GE(frame.size(), 2u);
  Crc crc;
  crc.PushBytes(std::span(frame).first(frame.size() - 2));
  EXPECT_EQ(frame[frame.size() - 2], crc.Value() & 0xFF);
  EXPECT_EQ(frame[frame.size() - 1], crc.Value() >> 8);
}

TEST(Encode, FunctionCodeWithoutData) {
  // With no data the frame is address, function code and CRC. The CRC value 0x1C01 goes out as
  // 0x01, 0x1C.
  const auto [frame, err] = Encode({FuncCodeWriteMultipleRegisters, {}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(frame, (Bytes{0x02, 0x10, 0x01, 0x1C}));
}

TEST(Encode, LongestFrameIs256Bytes) {
  // 252 data bytes plus address, function code and two CRC bytes make 256.
  Bytes data(252);
  // The factor 7 gives 252 different byte values, so a shifted or lost byte shows in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const auto [frame, err] = Encode({FuncCodeWriteMultipleRegisters, data});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(frame.size(), 256u);
  EXPECT_EQ(frame[0], SlaveAddress);
  EXPECT_EQ(frame[1], FuncCodeWriteMultipleRegisters);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 2));
  expectValidCrc(frame);
}

TEST(Encode, OneByteTooManyFails) {
  // 253 + 4 = 257: the length in the error text is that of the whole frame, not of the data passed
  // in.
  const auto [frame, err] = Encode({FuncCodeWriteMultipleRegisters, Bytes(253)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "modbus: length of data '257' must not be bigger than '256'");
  EXPECT_TRUE(frame.empty());
}

TEST(WriteMultipleRegisters, QuantityOutOfRangeFails) {
  const Bytes value{0x00, 0x01};
  // Zero, one above the limit of 123, and the largest uint16_t.
  for (const uint16_t quantity : {0, 124, 65535}) {
    const auto [frame, err] = WriteMultipleRegisters(0, quantity, value);
    ASSERT_TRUE(err) << quantity;
    EXPECT_EQ(err.Text(),
              "modbus: quantity '" + std::to_string(quantity) + "' must be between '1' and '123',");
    EXPECT_TRUE(frame.empty());
  }
}

TEST(WriteMultipleRegisters, QuantityAtTheLimitsSucceeds) {
  for (const uint16_t quantity : {1, 123}) {
    // Parentheses give a count and a fill byte: 246 bytes of 0xAB for quantity 123. With the 9
    // other bytes that frame has 255, still under the limit of 256.
    const Bytes value(2u * quantity, 0xAB);
    const auto [frame, err] = WriteMultipleRegisters(0x0102, quantity, value);
    ASSERT_FALSE(err) << quantity << ": " << err.Text();
    // The 9 are address, function code, register (2), quantity (2), byte count and CRC (2).
    ASSERT_EQ(frame.size(), 9u + value.size());
    EXPECT_EQ(frame[2], 0x01);
    EXPECT_EQ(frame[3], 0x02);
    EXPECT_EQ(frame[4], quantity >> 8);
    EXPECT_EQ(frame[5], quantity & 0xFF);
    EXPECT_EQ(frame[6], value.size());
    expectValidCrc(frame);
  }
}

// The byte count follows the value bytes, not the quantity; the two are not compared.
TEST(WriteMultipleRegisters, ByteCountComesFromValue) {
  // Three bytes, where two registers would take four.
  const Bytes value{0x11, 0x22, 0x33};
  const auto [frame, err] = WriteMultipleRegisters(7, 2, value);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(frame.size(), 12u);
  EXPECT_EQ(frame[6], 3);
  EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 10), value);
}

TEST(WriteMultipleRegisters, TooManyValueBytesFailWithLengthError) {
  // 247 + 9 = 256 just fits, 248 + 9 = 257 does not. Quantity 1 is in range, so the length error
  // is the one that comes back.
  const auto fits = WriteMultipleRegisters(0, 1, Bytes(247));
  EXPECT_FALSE(fits.err) << fits.err.Text();
  EXPECT_EQ(fits.frame.size(), 256u);

  const auto [frame, err] = WriteMultipleRegisters(0, 1, Bytes(248));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "modbus: length of data '257' must not be bigger than '256'");
  EXPECT_TRUE(frame.empty());
}

struct RegisterWrite {
  uint16_t address;
  Bytes value;
  Bytes frame;
};

// "Register14Value25": the register and the value written to it.
std::string NameOf(const RegisterWrite& c) {
  // Shifting binds tighter than |, so 0x00, 0x19 gives 25. gtest needs a different name for each
  // row, so no two rows may share both register and value.
  const int value = c.value.size() == 2 ? c.value[0] << 8 | c.value[1] : -1;
  return "Register" + std::to_string(c.address) + "Value" + std::to_string(value);
}

void PrintTo(const RegisterWrite& c, std::ostream* os) { *os << NameOf(c); }

class OneRegisterFrames : public ::testing::TestWithParam<RegisterWrite> {};

// The expected CRC bytes are literals here, so this check does not depend on Crc as expectValidCrc
// does.
TEST_P(OneRegisterFrames, MatchKnownUnitFrames) {
  const auto& c = GetParam();
  const auto [frame, err] = WriteMultipleRegisters(c.address, 1, c.value);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(frame, c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Units, OneRegisterFrames,
    ::testing::Values(
        RegisterWrite{
            0, {0x00, 0x01}, {0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x60}},
        RegisterWrite{
            0, {0x00, 0x00}, {0x02, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0xB2, 0xA0}},
        RegisterWrite{
            1, {0x00, 0x02}, {0x02, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x02, 0x32, 0xB0}},
        RegisterWrite{
            14, {0x00, 0x19}, {0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19, 0x72, 0x44}},
        RegisterWrite{
            5, {0x00, 0x01}, {0x02, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x73, 0x35}}),
    [](const auto& info) { return NameOf(info.param); });

// Every call makes a frame of its own.
TEST(WriteMultipleRegisters, FramesAreIndependent) {
  auto first = WriteMultipleRegisters(0, 1, Bytes{0x00, 0x01});
  const auto second = WriteMultipleRegisters(0, 1, Bytes{0x00, 0x01});
  // If the two frames shared a buffer, this write would show in the second one.
  first.frame[0] = 0xFF;
  EXPECT_EQ(second.frame[0], SlaveAddress);
}

}  // namespace
}  // namespace ahu::modbus
