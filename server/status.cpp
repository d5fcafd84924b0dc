/*
 * Turns the raw answer to a status poll into a StatusResponse. decodeStatus checks the CRC first
 * and only then wraps the frame in a Registers view, from which fromRegisters fills the record
 * before it settles the gates from their levels. No state is kept between calls, and the view
 * borrows the caller's bytes just for the length of the decode.
 */
#include "server/status.h"

#include "modbus/crc.h"
#include "server/registers.h"

namespace ahu::server {

namespace {

constexpr size_t kRegistersOffset = 3;  // behind address, function and byte count
constexpr size_t kCrcLength = 2;

// The big-endian register values between the header and the CRC; reading past the
// last whole register gives 0.
class Registers {
 public:
  // A frame of five bytes or fewer leaves the view empty, so every register reads 0. The test also
  // keeps the unsigned subtraction in the count from wrapping.
  explicit Registers(std::span<const uint8_t> frame) {
    if (frame.size() > kRegistersOffset + kCrcLength) {
      bytes_ = frame.subspan(kRegistersOffset, frame.size() - kRegistersOffset - kCrcLength);
    }
  }

  uint16_t operator[](size_t r) const {
    // Both bytes of the register must lie inside the view. With 5 register bytes, r = 2 would need
    // index 5 and gives 0, so an odd last byte is ignored.
    if (2 * r + 1 >= bytes_.size()) return 0;
    return static_cast<uint16_t>(bytes_[2 * r] << 8 | bytes_[2 * r + 1]);
  }

 private:
  std::span<const uint8_t> bytes_;
};

schema::StatusResponse fromRegisters(const Registers& regs) {
  schema::StatusResponse s;
  s.Power = regs[reg::kPower];
  s.Mode = regs[reg::kMode];
  s.NewFan = regs[reg::kNewFan];
  s.FanSpeed = regs[reg::kFanSpeed];
  s.SetTemp = regs[reg::kSetTemp];
  s.Temperature = regs[reg::kTemperature];
  s.Humidity = regs[reg::kHumidity];
  s.AirQuality = regs[reg::kAirQuality];
  s.CO2 = regs[reg::kCO2];

  const uint16_t gates = regs[reg::kValvesAndGates];
  s.FanGateOne = gates & reg::kGateBits[0];
  s.FanGateTwo = gates & reg::kGateBits[1];
  s.FanGateThree = gates & reg::kGateBits[2];
  s.FanGateFour = gates & reg::kGateBits[3];
  s.FanGateFive = gates & reg::kGateBits[4];

  s.FanGateOneLevel = regs[reg::kFanGateOneLevel];
  s.FanGateThreeLevel = regs[reg::kFanGateThreeLevel];
  s.FanGateFourLevel = regs[reg::kFanGateFourLevel];
  s.FanGateFiveLevel = regs[reg::kFanGateFiveLevel];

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
  // Without this test the subtraction below would wrap to a huge count and the CRC bytes would be
  // read from before the frame.
  if (frame.size() < kCrcLength) {
    return {{}, Error::Format("modbus: response of {} bytes has no crc", frame.size())};
  }
  modbus::Crc crc;
  crc.PushBytes(frame.first(frame.size() - kCrcLength));
  const uint16_t computed = crc.Value();
  // The CRC travels low byte first, unlike the registers: a frame ending in 44 06 carries 0x0644.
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
