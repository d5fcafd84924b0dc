#pragma once
// Modbus RTU request frames for the air-handling units: slave address, function code,
// data bytes, CRC (low byte first). Pure functions; nothing here knows of connections.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error/error.h"

namespace ahu::modbus {

// Every unit behind a terminal answers as this slave.
inline constexpr uint8_t SlaveAddress = 2;
inline constexpr uint8_t FuncCodeWriteMultipleRegisters = 16;
// Longest RTU frame: address, function, 252 data bytes, two CRC bytes.
inline constexpr size_t MaxFrameLength = 256;
inline constexpr uint16_t MinWriteQuantity = 1;
inline constexpr uint16_t MaxWriteQuantity = 123;

struct ProtocolDataUnit {
  uint8_t FunctionCode = 0;
  std::vector<uint8_t> Data;  // the function's data bytes, in wire order
};

// A finished frame, or an error and no frame.
struct FrameResult {
  std::vector<uint8_t> frame;
  Error err;
};

FrameResult Encode(const ProtocolDataUnit& pdu);

// Write Multiple Registers (function 16) from `address` on; `value` holds the register
// values, two big-endian bytes each, and is sent unchanged behind its byte count.
FrameResult WriteMultipleRegisters(uint16_t address, uint16_t quantity,
                                   std::span<const uint8_t> value);

}  // namespace ahu::modbus
