#pragma once
// CRC-16/MODBUS computed bit by bit, independent of the gateway's own codec, plus the few
// frames the tests send.
#include <cstdint>
#include <vector>

namespace ahu::testing {

inline uint16_t Crc16Modbus(const uint8_t* data, std::size_t size) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// True when the last two bytes are the CRC of the others, low byte first.
inline bool HasValidCrc(const std::vector<uint8_t>& frame) {
  if (frame.size() < 3) return false;
  const uint16_t crc = Crc16Modbus(frame.data(), frame.size() - 2);
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
  const uint16_t crc = Crc16Modbus(frame.data(), frame.size());
  frame.push_back(crc & 0xFF);
  frame.push_back(crc >> 8);
  return frame;
}

inline const std::vector<uint8_t> kStatusPoll = {0x02, 0x03, 0x00, 0x00, 0x00, 0x54, 0x44, 0x06};

// Write Multiple Registers for one register of slave 2.
inline std::vector<uint8_t> WriteOneRegister(uint16_t reg, uint16_t value) {
  return WithCrc({0x02, 0x10, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), 0x00, 0x01,
                  0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// Register r of a 173-byte status answer.
inline uint16_t RegisterOf(const std::vector<uint8_t>& answer, int r) {
  return static_cast<uint16_t>(answer.at(3 + 2 * r) << 8 | answer.at(4 + 2 * r));
}

}  // namespace ahu::testing
