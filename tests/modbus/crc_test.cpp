#include "modbus/crc.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "tests/support/modbus_frames.h"

namespace ahu::modbus {
namespace {

// Bit by bit, straight from the polynomial (tests/support): the reference the tables
// must agree with.
uint16_t bitwiseCrc(std::span<const uint8_t> bytes) {
  return testing::Crc16Modbus(bytes.data(), bytes.size());
}

uint16_t tableCrc(std::span<const uint8_t> bytes) {
  Crc crc;
  crc.PushBytes(bytes);
  return crc.Value();
}

TEST(Crc, StartValueIsAllOnes) {
  Crc crc;
  EXPECT_EQ(crc.Value(), 0xFFFF);
  crc.PushBytes({});
  EXPECT_EQ(crc.Value(), 0xFFFF);
}

TEST(Crc, CheckValueOverAsciiDigits) {
  constexpr std::string_view digits = "123456789";
  const std::vector<uint8_t> bytes(digits.begin(), digits.end());
  EXPECT_EQ(tableCrc(bytes), 0x4B37);
}

TEST(Crc, StatusPollRequest) {
  const std::vector<uint8_t> request{0x02, 0x03, 0x00, 0x00, 0x00, 0x54};
  EXPECT_EQ(tableCrc(request), 0x0644);
}

TEST(Crc, ResetForgetsEarlierBytes) {
  const std::vector<uint8_t> request{0x02, 0x03, 0x00, 0x00, 0x00, 0x54};
  Crc crc;
  crc.PushBytes(std::vector<uint8_t>{0xDE, 0xAD});
  crc.Reset();
  crc.PushBytes(request);
  EXPECT_EQ(crc.Value(), 0x0644);
}

TEST(Crc, PushingInPiecesEqualsPushingAtOnce) {
  const std::vector<uint8_t> bytes{0x02, 0x10, 0x00, 0x0E, 0x00, 0x01, 0x02, 0x00, 0x19};
  Crc crc;
  crc.PushBytes(std::span(bytes).first(4));
  crc.PushBytes(std::span(bytes).subspan(4));
  EXPECT_EQ(crc.Value(), tableCrc(bytes));
}

// From the start state 0xFFFF a single byte b reaches table index 0xFF ^ b, so the 256
// one-byte inputs visit every entry of both tables once.
TEST(Crc, TablesAgreeWithBitwiseReferenceForEveryIndex) {
  for (unsigned i = 0; i < 256; ++i) {
    const std::vector<uint8_t> one{static_cast<uint8_t>(i)};
    EXPECT_EQ(tableCrc(one), bitwiseCrc(one)) << "byte " << i;
  }
}

TEST(Crc, AgreesWithBitwiseReferenceOverLongInput) {
  std::vector<uint8_t> bytes(1000);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  EXPECT_EQ(tableCrc(bytes), bitwiseCrc(bytes));
}

}  // namespace
}  // namespace ahu::modbus
