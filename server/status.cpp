#include "server/status.h"

#include "modbus/crc.h"

namespace ahu::server {

namespace {

constexpr size_t kRegistersOffset = 3;  // behind address, function and byte count
constexpr size_t kCrcLength = 2;

// Gate flag bits of register 5, gate one to gate five.
constexpr uint16_t kGateOneBit = 0x80;
constexpr uint16_t kGateTwoBit = 0x40;
constexpr uint16_t kGateThreeBit = 0x20;
constexpr uint16_t kGateFourBit = 0x10;
constexpr uint16_t kGateFiveBit = 0x08;

// The big-endian register values between the header and the CRC; reading past the
// last whole register gives 0.
class Registers {
 public:
  explicit Registers(std::span<const uint8_t> frame) {
    if (frame.size() > kRegistersOffset + kCrcLength) {
      bytes_ = frame.subspan(kRegistersOffset, frame.size() - kRegistersOffset - kCrcLength);
    }
  }

  uint16_t operator[](size_t r) const {
    if (2 * r + 1 >= bytes_.size()) return 0;
    return static_cast<uint16_t>(bytes_[2 * r] << 8 | bytes_[2 * r + 1]);
  }

 private:
  std::span<const uint8_t> bytes_;
};

schema::StatusResponse fromRegisters(const Registers& reg) {
  schema::StatusResponse s;
  s.Power = reg[0];
  s.Mode = reg[1];
  s.NewFan = reg[2];
  s.FanSpeed = reg[4];
  s.SetTemp = reg[14];
  s.Temperature = reg[27];
  s.Humidity = reg[28];
  s.AirQuality = reg[35];
  s.CO2 = reg[36];

  const uint16_t gates = reg[5];
  s.FanGateOne = gates & kGateOneBit;
  s.FanGateTwo = gates & kGateTwoBit;
  s.FanGateThree = gates & kGateThreeBit;
  s.FanGateFour = gates & kGateFourBit;
  s.FanGateFive = gates & kGateFiveBit;

  s.FanGateOneLevel = reg[7];
  s.FanGateThreeLevel = reg[8];
  s.FanGateFourLevel = reg[9];
  s.FanGateFiveLevel = reg[10];

  // A gate with a level set reports 1, whatever its bit says. Gate two has no level
  // register and follows gate one.
  if (s.FanGateOneLevel != 0) s.FanGateOne = s.FanGateTwo = 1;
  if (s.FanGateThreeLevel != 0) s.FanGateThree = 1;
  if (s.FanGateFourLevel != 0) s.FanGateFour = 1;
  if (s.FanGateFiveLevel != 0) s.FanGateFive = 1;
  return s;
}

}  // namespace

std::vector<uint8_t> statusPollFrame() {
  return std::vector<uint8_t>(kStatusPollFrame.begin(), kStatusPollFrame.end());
}

DecodedStatus decodeStatus(std::span<const uint8_t> frame) {
  if (frame.size() < kCrcLength) {
    return {{}, Error::Format("modbus: response of {} bytes has no crc", frame.size())};
  }
  modbus::Crc crc;
  crc.Reset();
  crc.PushBytes(frame.first(frame.size() - kCrcLength));
  const uint16_t computed = crc.Value();
  const uint16_t received =
      static_cast<uint16_t>(frame[frame.size() - 1] << 8 | frame[frame.size() - 2]);
  if (received != computed) {
    return {{},
            Error::Format("modbus: response crc '{}' does not match expected '{}'", received,
                          computed)};
  }
  return {fromRegisters(Registers(frame)), {}};
}

}  // namespace ahu::server
