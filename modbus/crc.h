#pragma once
// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR), computed with
// the two lookup tables of the table-driven routine that Modbus serial lines use.
#include <array>
#include <cstdint>
#include <span>

namespace ahu::modbus {

namespace detail {

// i shifted right eight times, XOR-ing 0xA001 after each shift that drops a 1 bit.
constexpr uint16_t crcTableEntry(uint8_t i) {
  uint16_t t = i;
  for (int step = 0; step < 8; ++step) {
    const bool carry = (t & 1u) != 0;
    t = static_cast<uint16_t>(t >> 1);
    if (carry) t ^= 0xA001;
  }
  return t;
}

// lowHalf: the table of low bytes of the entries (crcHighBytes), else of high bytes.
constexpr std::array<uint8_t, 256> makeCrcTable(bool lowHalf) {
  std::array<uint8_t, 256> table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    const uint16_t t = crcTableEntry(static_cast<uint8_t>(i));
    table[i] = static_cast<uint8_t>(lowHalf ? (t & 0xFF) : (t >> 8));
  }
  return table;
}

}  // namespace detail

// The routine keeps the running CRC as two bytes; the names follow the classic routine,
// in which crcHighBytes feeds the low byte of the next state and crcLowBytes the high one.
inline constexpr std::array<uint8_t, 256> crcHighBytes = detail::makeCrcTable(true);
inline constexpr std::array<uint8_t, 256> crcLowBytes = detail::makeCrcTable(false);

class Crc {
 public:
  Crc() { Reset(); }

  void Reset();
  void PushBytes(std::span<const uint8_t> bytes);
  uint16_t Value() const;

 private:
  uint8_t high = 0xFF;
  uint8_t low = 0xFF;
};

}  // namespace ahu::modbus
