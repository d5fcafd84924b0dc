#pragma once
// The decoded status of one air-handling unit, reported to the platform as the params of
// a "status" message. Values are the unit's raw register values; the JSON keys follow the
// field order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/json/json.h"

namespace ahu::schema {

struct StatusResponse {
  int64_t Power = 0;
  uint16_t Mode = 0;
  uint16_t NewFan = 0;
  uint16_t FanSpeed = 0;
  uint16_t SetTemp = 0;
  uint16_t Temperature = 0;
  uint16_t Humidity = 0;
  uint16_t AirQuality = 0;
  uint16_t CO2 = 0;
  // Gate flags: the register bit's own value (128 ... 8), 1 when a level register is
  // set for the gate, else 0.
  int64_t FanGateOne = 0;
  int64_t FanGateTwo = 0;
  int64_t FanGateThree = 0;
  int64_t FanGateFour = 0;
  int64_t FanGateFive = 0;
  uint16_t FanGateOneLevel = 0;
  uint16_t FanGateTwoLevel = 0;  // the unit has no register for it: always 0
  uint16_t FanGateThreeLevel = 0;
  uint16_t FanGateFourLevel = 0;
  uint16_t FanGateFiveLevel = 0;
};

}  // namespace ahu::schema

namespace ahu::json {

template <>
struct Describe<schema::StatusResponse> {
  using R = schema::StatusResponse;
  // One field a line, in report order.
  // clang-format off
  static constexpr auto fields = std::make_tuple(
      Field{"Power", "power", &R::Power},
      Field{"Mode", "mode", &R::Mode},
      Field{"NewFan", "new_fan", &R::NewFan},
      Field{"FanSpeed", "fan_speed", &R::FanSpeed},
      Field{"SetTemp", "set_temp", &R::SetTemp},
      Field{"Temperature", "temperature", &R::Temperature},
      Field{"Humidity", "humidity", &R::Humidity},
      Field{"AirQuality", "air_quality", &R::AirQuality},
      Field{"CO2", "co2", &R::CO2},
      Field{"FanGateOne", "fan_gate_one", &R::FanGateOne},
      Field{"FanGateTwo", "fan_gate_two", &R::FanGateTwo},
      Field{"FanGateThree", "fan_gate_three", &R::FanGateThree},
      Field{"FanGateFour", "fan_gate_four", &R::FanGateFour},
      Field{"FanGateFive", "fan_gate_five", &R::FanGateFive},
      Field{"FanGateOneLevel", "fan_gate_one_level", &R::FanGateOneLevel},
      Field{"FanGateTwoLevel", "fan_gate_two_level", &R::FanGateTwoLevel},
      Field{"FanGateThreeLevel", "fan_gate_three_level", &R::FanGateThreeLevel},
      Field{"FanGateFourLevel", "fan_gate_four_level", &R::FanGateFourLevel},
      Field{"FanGateFiveLevel", "fan_gate_five_level", &R::FanGateFiveLevel});
  // clang-format on
};

}  // namespace ahu::json

namespace ahu::schema {

// The number of fields of StatusResponse.
inline constexpr size_t kStatusFields =
    std::tuple_size_v<decltype(json::Describe<StatusResponse>::fields)>;

// The record's values in field order, each the 16-bit register value (or flag) it holds.
inline std::array<uint16_t, kStatusFields> StatusValues(const StatusResponse& s) {
  std::array<uint16_t, kStatusFields> out{};
  size_t i = 0;
  std::apply([&](const auto&... f) { ((out[i++] = static_cast<uint16_t>(s.*(f.member))), ...); },
             json::Describe<StatusResponse>::fields);
  return out;
}

// The status record's JSON keys, in report order: the keys of a "status" report's params.
inline constexpr auto kStatusKeys = json::JsonKeys<StatusResponse>();

}  // namespace ahu::schema
