/*
 * Simulates four readings in a register block that the Modbus side can write as well. Initialise
 * fills the block once; each Step first takes over readings changed from outside, then moves the
 * values a little and shows them rounded. Settings such as power and set temperature are read from
 * the registers at each step, so a write takes effect on the next one.
 */
#include "unit_model.h"

#include <algorithm>
#include <cmath>

namespace ahu::unitsim {
namespace {

constexpr double kAmbientTemperature = 24;
// Applied once per Step call, whatever the tick, so a shorter tick speeds up the change.
constexpr double kCoolingPerSecond = 0.05;  // a running unit moves 1 degree in 20 s
constexpr double kFreshAirCo2 = 450;
constexpr double kStaleAirCo2 = 850;

// Moves `value` toward `target` by a fraction of the distance.
double Toward(double value, double target, double fraction) {
  return value + (target - value) * fraction;
}

}  // namespace

UnitModel::UnitModel(uint64_t seed) : rng_(seed) {}

double UnitModel::Noise(double spread) { return std::normal_distribution<double>(0, spread)(rng_); }

// The register gets whole numbers while value keeps the fraction; without it, steps of 0.05 would
// be rounded away.
void UnitModel::Show(Reading& reading, std::span<uint16_t, kRegisterCount> regs, double value) {
  reading.value = value;
  reading.shown = static_cast<uint16_t>(std::lround(std::max(0.0, value)));
  regs[reading.index] = reading.shown;
}

// A reading register written over Modbus becomes the simulation's new starting point.
void UnitModel::Adopt(Reading& reading, std::span<const uint16_t, kRegisterCount> regs) {
  // With 24.4 shown as 24, an untouched register keeps the 24.4, and a write of 30 restarts from
  // 30.
  if (regs[reading.index] != reading.shown) {
    reading.value = regs[reading.index];
    reading.shown = regs[reading.index];
  }
}

void UnitModel::Initialise(std::span<uint16_t, kRegisterCount> regs) {
  std::fill(regs.begin(), regs.end(), 0);
  regs[reg::kPower] = 1;
  regs[reg::kMode] = 1;
  regs[reg::kNewFan] = 1;
  regs[reg::kFanSpeed] = 3;
  regs[reg::kGates] = 0x80;
  regs[reg::kGateOneLevel] = 3;
  regs[reg::kGateThreeLevel] = 0;
  regs[reg::kGateFourLevel] = 2;
  regs[reg::kGateFiveLevel] = 0;
  regs[reg::kSetTemp] = 24;
  auto uniform = [this](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng_);
  };
  Show(temperature_, regs, uniform(22, 26));
  Show(humidity_, regs, uniform(45, 55));
  Show(airQuality_, regs, uniform(30, 50));
  Show(co2_, regs, uniform(500, 700));
}

void UnitModel::Step(std::span<uint16_t, kRegisterCount> regs) {
  for (Reading* reading : {&temperature_, &humidity_, &airQuality_, &co2_}) Adopt(*reading, regs);
  const bool running = regs[reg::kPower] != 0;

  double t = temperature_.value;
  if (running) {
    const double target = regs[reg::kSetTemp];
    // From 20 toward 24 this gives 20.05 before noise; from 23.98 only the missing 0.02 is added,
    // so the move itself does not overshoot.
    t += std::clamp(target - t, -kCoolingPerSecond, kCoolingPerSecond) + Noise(0.005);
  } else {
    t = Toward(t, kAmbientTemperature, 0.002) + Noise(0.03);
  }
  // A set temperature of 60 still leaves the reading at 45 at most.
  Show(temperature_, regs, std::clamp(t, 5.0, 45.0));

  Show(humidity_, regs, std::clamp(Toward(humidity_.value, 50, 0.005) + Noise(0.2), 40.0, 60.0));
  Show(airQuality_, regs,
       std::clamp(Toward(airQuality_.value, 40, 0.005) + Noise(0.3), 10.0, 90.0));

  const bool freshAir = running && regs[reg::kNewFan] != 0;
  const double co2Target = freshAir ? kFreshAirCo2 : kStaleAirCo2;
  Show(co2_, regs, std::clamp(Toward(co2_.value, co2Target, 0.003) + Noise(2), 420.0, 1000.0));
}

}  // namespace ahu::unitsim
