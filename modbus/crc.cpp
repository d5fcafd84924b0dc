/*
 * Folds bytes into a two-byte running CRC by table lookup. State carries over between PushBytes
 * calls, so a message may be fed in pieces until Reset starts another.
 */
#include "modbus/crc.h"

namespace ahu::modbus {

// The published tables of the serial-line routine begin with these bytes.
static_assert(crcHighBytes[0] == 0x00 && crcHighBytes[1] == 0xC1 && crcHighBytes[2] == 0x81 &&
              crcHighBytes[3] == 0x40 && crcHighBytes[4] == 0x01 && crcHighBytes[5] == 0xC0 &&
              crcHighBytes[6] == 0x80 && crcHighBytes[7] == 0x41);
static_assert(crcLowBytes[0] == 0x00 && crcLowBytes[1] == 0xC0 && crcLowBytes[2] == 0xC1 &&
              crcLowBytes[3] == 0x01 && crcLowBytes[4] == 0xC3 && crcLowBytes[5] == 0x03 &&
              crcLowBytes[6] == 0x02 && crcLowBytes[7] == 0xC2);

void Crc::Reset() {
  high = 0xFF;
  low = 0xFF;
}

void Crc::PushBytes(std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) {
    const uint8_t idx = low ^ b;
    // Uses the old high, so it must precede the next assignment: after Reset, byte 0x00 gives idx
    // 0xFF, low 0xBF, high 0x40.
    low = high ^ crcHighBytes[idx];
    high = crcLowBytes[idx];
  }
}

uint16_t Crc::Value() const { return static_cast<uint16_t>(high << 8 | low); }

}  // namespace ahu::modbus
