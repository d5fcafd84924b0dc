#pragma once
// The air-handling unit behind a terminal: plausible holding-register values and their slow
// drift over time. The registers live in libmodbus's mapping; this class only reads and
// writes them, so values written over Modbus take effect at the next step.
#include <cstdint>
#include <random>
#include <span>

namespace ahu::unitsim {

inline constexpr int kRegisterCount = 84;

namespace reg {
inline constexpr int kPower = 0;
inline constexpr int kMode = 1;
inline constexpr int kNewFan = 2;
inline constexpr int kFanSpeed = 4;
inline constexpr int kGates = 5;  // gate and valve bits
inline constexpr int kGateOneLevel = 7;
inline constexpr int kGateThreeLevel = 8;
inline constexpr int kGateFourLevel = 9;
inline constexpr int kGateFiveLevel = 10;
inline constexpr int kSetTemp = 14;
inline constexpr int kTemperature = 27;
inline constexpr int kHumidity = 28;
inline constexpr int kAirQuality = 35;
inline constexpr int kCo2 = 36;
}  // namespace reg

class UnitModel {
 public:
  explicit UnitModel(uint64_t seed);

  void Initialise(std::span<uint16_t, kRegisterCount> regs);
  // One simulated second.
  void Step(std::span<uint16_t, kRegisterCount> regs);

 private:
  // A reading kept with more precision than its register shows.
  struct Reading {
    int index;
    double value;
    uint16_t shown;
  };

  void Show(Reading& reading, std::span<uint16_t, kRegisterCount> regs, double value);
  void Adopt(Reading& reading, std::span<const uint16_t, kRegisterCount> regs);
  double Noise(double spread);

  std::mt19937_64 rng_;
  Reading temperature_{reg::kTemperature, 0, 0};
  Reading humidity_{reg::kHumidity, 0, 0};
  Reading airQuality_{reg::kAirQuality, 0, 0};
  Reading co2_{reg::kCo2, 0, 0};
};

}  // namespace ahu::unitsim
