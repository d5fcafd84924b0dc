/*
 * Builds request frames in memory and reports refusals through FrameResult. WriteMultipleRegisters
 * checks the quantity, lays out the data block and hands it to Encode. Encode bounds the total
 * length, puts address and function code in front and appends the checksum.
 */
#include "modbus/modbus.h"

#include <initializer_list>

#include "modbus/crc.h"

namespace ahu::modbus {

namespace {

// Each value as two big-endian bytes, then the suffix with its length byte in front.
std::vector<uint8_t> dataBlockSuffix(std::span<const uint8_t> suffix,
                                     std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> block;
  block.reserve(values.size() * 2 + 1 + suffix.size());
  for (const uint16_t v : values) {
    block.push_back(static_cast<uint8_t>(v >> 8));
    block.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  // One byte of length: longer suffixes never fit a frame, and Encode refuses them.
  block.push_back(static_cast<uint8_t>(suffix.size()));
  block.insert(block.end(), suffix.begin(), suffix.end());
  return block;
}

}  // namespace

FrameResult Encode(const ProtocolDataUnit& pdu) {
  // The 4 counts address, function code and two CRC bytes, so 252 data bytes still pass and 253
  // are refused.
  const size_t length = pdu.Data.size() + 4;
  if (length > MaxFrameLength) {
    return {{},
            Error::Format("modbus: length of data '{}' must not be bigger than '{}'", length,
                          MaxFrameLength)};
  }
  std::vector<uint8_t> frame;
  frame.reserve(length);
  frame.push_back(SlaveAddress);
  frame.push_back(pdu.FunctionCode);
  frame.insert(frame.end(), pdu.Data.begin(), pdu.Data.end());

  Crc crc;
  // The CRC covers everything before it, so it must be taken before its own bytes are appended.
  crc.PushBytes(frame);
  const uint16_t value = crc.Value();
  frame.push_back(static_cast<uint8_t>(value & 0xFF));
  frame.push_back(static_cast<uint8_t>(value >> 8));
  return {std::move(frame), {}};
}

FrameResult WriteMultipleRegisters(uint16_t address, uint16_t quantity,
                                   std::span<const uint8_t> value) {
  if (quantity < MinWriteQuantity || quantity > MaxWriteQuantity) {
    return {{},
            Error::Format("modbus: quantity '{}' must be between '{}' and '{}',", quantity,
                          MinWriteQuantity, MaxWriteQuantity)};
  }
  ProtocolDataUnit pdu;
  pdu.FunctionCode = FuncCodeWriteMultipleRegisters;
  // Address and quantity precede the byte count: two registers with four value bytes give 9 data
  // bytes, a 13-byte frame.
  pdu.Data = dataBlockSuffix(value, {address, quantity});
  return Encode(pdu);
}

}  // namespace ahu::modbus
