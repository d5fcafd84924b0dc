#pragma once
// Parameter records of the platform's control commands. Each field is matched under its
// JSON key (and its own name); a key that is missing leaves the field zero. The ranges
// noted beside the fields are what the unit expects; nothing enforces them.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/json.h"

namespace ahu::schema {

struct SetPowerReq {
  int64_t Power = 0;  // 1 on, 2 off (anything but 1 switches off)
};

struct SetModeReq {
  uint16_t Mode = 0;  // 0 to 4
};

struct SetTempReq {
  uint16_t Temp = 0;  // 16 to 30
};

// The platform sends the fan speed under "temp"; the field's own name "speed" matches too.
struct FanSpeedReq {
  uint16_t Speed = 0;  // 0 to 6
};

struct SetNewFanReq {
  uint16_t Mode = 0;  // 1 to 2
};

struct FanValveReq {
  std::string FanValve;  // "03", "04" or "05": the gate whose level is set
  uint16_t Value = 0;    // 0 to 90
};

// A valve counts as switched only when its field is exactly 1.
struct SetValvePowerReq {
  uint16_t Valve1 = 0;
  uint16_t Valve2 = 0;
  uint16_t Valve3 = 0;
  uint16_t Valve4 = 0;
  uint16_t Valve5 = 0;
};

}  // namespace ahu::schema

namespace ahu::json {

template <>
struct Describe<schema::SetPowerReq> {
  static constexpr auto fields =
      std::make_tuple(Field{"Power", "power", &schema::SetPowerReq::Power});
};

template <>
struct Describe<schema::SetModeReq> {
  static constexpr auto fields = std::make_tuple(Field{"Mode", "mode", &schema::SetModeReq::Mode});
};

template <>
struct Describe<schema::SetTempReq> {
  static constexpr auto fields = std::make_tuple(Field{"Temp", "temp", &schema::SetTempReq::Temp});
};

template <>
struct Describe<schema::FanSpeedReq> {
  static constexpr auto fields =
      std::make_tuple(Field{"Speed", "temp", &schema::FanSpeedReq::Speed});
};

template <>
struct Describe<schema::SetNewFanReq> {
  static constexpr auto fields =
      std::make_tuple(Field{"Mode", "mode", &schema::SetNewFanReq::Mode});
};

template <>
struct Describe<schema::FanValveReq> {
  using R = schema::FanValveReq;
  static constexpr auto fields = std::make_tuple(Field{"FanValve", "fan_valve", &R::FanValve},
                                                 Field{"Value", "value", &R::Value});
};

template <>
struct Describe<schema::SetValvePowerReq> {
  using R = schema::SetValvePowerReq;
  static constexpr auto fields =
      std::make_tuple(Field{"Valve1", "valve1", &R::Valve1}, Field{"Valve2", "valve2", &R::Valve2},
                      Field{"Valve3", "valve3", &R::Valve3}, Field{"Valve4", "valve4", &R::Valve4},
                      Field{"Valve5", "valve5", &R::Valve5});
};

}  // namespace ahu::json
