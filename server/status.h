#pragma once
// The status poll: the constant request for holding registers 0 to 83, and the decoding
// of the unit's answer (02 03 A8, 168 register bytes, CRC) into a StatusResponse.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "schema/status.h"
#include "server/registers.h"

namespace ahu::server {

// 02 03 00 00 00 54 44 06: read 84 holding registers from register 0 of slave 2.
inline constexpr std::array<uint8_t, 8> kStatusPollFrame{0x02, 0x03, 0x00, 0x00,
                                                         0x00, 0x54, 0x44, 0x06};
static_assert((kStatusPollFrame[4] << 8 | kStatusPollFrame[5]) == reg::kStatusCount);

// A fresh copy of the status-poll frame for each hand-off.
std::vector<uint8_t> statusPollFrame();

// A record, or (when the CRC does not match) an error and an all-zero record.
struct DecodedStatus {
  schema::StatusResponse status;
  Error err;
};

// Checks the CRC over all but the last two bytes, then reads the registers from offset 3
// on. Registers that a shorter frame does not reach read as 0. Pure; any task may call it.
DecodedStatus decodeStatus(std::span<const uint8_t> frame);

}  // namespace ahu::server
