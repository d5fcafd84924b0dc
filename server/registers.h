#pragma once
// The unit's holding registers: the ones the unit operations write and the ones the
// status decoding reads. Registers not named here are read with the status but unused.
#include <cstdint>

namespace ahu::server::reg {

inline constexpr uint16_t kPower = 0;
inline constexpr uint16_t kMode = 1;
inline constexpr uint16_t kNewFan = 2;
inline constexpr uint16_t kFanSpeed = 4;
// Written one valve bit at a time (kValveBits); read, its bits kGateBits are the fan
// gate flags.
inline constexpr uint16_t kValvesAndGates = 5;
inline constexpr uint16_t kFanGateOneLevel = 7;  // gate two has no level of its own
inline constexpr uint16_t kFanGateThreeLevel = 8;
inline constexpr uint16_t kFanGateFourLevel = 9;
inline constexpr uint16_t kFanGateFiveLevel = 10;
inline constexpr uint16_t kSetTemp = 14;
inline constexpr uint16_t kTemperature = 27;
inline constexpr uint16_t kHumidity = 28;
inline constexpr uint16_t kAirQuality = 35;
inline constexpr uint16_t kCO2 = 36;

// The status poll reads registers 0 to kStatusCount - 1.
inline constexpr uint16_t kStatusCount = 84;

// Bits of kValvesAndGates: valves one to five as written, gates one to five as read.
inline constexpr uint16_t kValveBits[5] = {0x01, 0x02, 0x04, 0x08, 0x10};
inline constexpr uint16_t kGateBits[5] = {0x80, 0x40, 0x20, 0x10, 0x08};

}  // namespace ahu::server::reg
