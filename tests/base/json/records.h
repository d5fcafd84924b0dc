/*
 * Declares small plain structs and ties their members to JSON through specializations of
 * ahu::json::Describe. Each specialization holds a constexpr tuple of Field entries, and an entry
 * joins a member's name, its JSON key and a pointer to the member. The structs know nothing of
 * JSON themselves, so adding a member also means adding its entry to the tuple. The
 * specializations come after the structs because they take member addresses, and they must be
 * visible before code first uses Describe for that type.
 */
#pragma once
// Small records for the JSON tests, shaped like the gateway's own.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace ahu::testing {

struct SetPowerReq {
  int64_t Power = 0;
};

struct FanSpeedReq {
  uint16_t Speed = 0;  // matched under "temp", and by its name
};

struct FanValveReq {
  std::string FanValve;
  uint16_t Value = 0;
};

struct SetValvePowerReq {
  uint16_t Valve1 = 0, Valve2 = 0, Valve3 = 0, Valve4 = 0, Valve5 = 0;
};

// A field's JSON key wins over another field's name.
struct KeyBeforeName {
  uint16_t Temp = 0;   // key "setpoint"
  uint16_t Speed = 0;  // key "temp"
};

// The key consists of a digit, which no C++ member name can, so it matches by key alone.
struct Numbered {
  uint16_t One = 0;  // key "1"
};

struct Payload {
  std::string Cmd;
  // A default-constructed nlohmann value is null, so Params is null until it is set.
  nlohmann::json Params;
};

struct Envelope {
  std::string SubDeviceId;
  int64_t MsgId = 0;
  // Null until set. Copies of an Envelope share one Payload through this pointer.
  std::shared_ptr<Payload> Data;
};

// Keys deliberately out of alphabetical order: the writer must keep field order.
struct AllKinds {
  // Sorted by key, "zeta" would come last; standing first, it shows whether field order is kept.
  std::string Zeta;
  int64_t Signed = 0;
  uint16_t Small = 0;
  double Real = 0;
  bool Flag = false;
  nlohmann::json Any;
  // Held by value, so a Payload is there even if nothing was set, while Pointer below can be null.
  Payload Nested;
  std::shared_ptr<Payload> Pointer;
  std::vector<uint16_t> List;
};

// Integer widths that AllKinds does not have. uint8_t is normally a character type, yet here it
// stands for a number.
struct OtherIntegers {
  int32_t I32 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
};

// Has no Describe of its own; Derived lists Code itself.
struct Base {
  int64_t Code = 0;
};
struct Derived : Base {
  std::string Message;
};

}  // namespace ahu::testing

template <>
struct ahu::json::Describe<ahu::testing::SetPowerReq> {
  static constexpr auto fields =
      std::make_tuple(Field{"Power", "power", &ahu::testing::SetPowerReq::Power});
};

template <>
struct ahu::json::Describe<ahu::testing::FanSpeedReq> {
  static constexpr auto fields =
      std::make_tuple(Field{"Speed", "temp", &ahu::testing::FanSpeedReq::Speed});
};

template <>
struct ahu::json::Describe<ahu::testing::FanValveReq> {
  using R = ahu::testing::FanValveReq;
  static constexpr auto fields = std::make_tuple(Field{"FanValve", "fan_valve", &R::FanValve},
                                                 Field{"Value", "value", &R::Value});
};

template <>
struct ahu::json::Describe<ahu::testing::SetValvePowerReq> {
  using R = ahu::testing::SetValvePowerReq;
  static constexpr auto fields =
      std::make_tuple(Field{"Valve1", "valve1", &R::Valve1}, Field{"Valve2", "valve2", &R::Valve2},
                      Field{"Valve3", "valve3", &R::Valve3}, Field{"Valve4", "valve4", &R::Valve4},
                      Field{"Valve5", "valve5", &R::Valve5});
};

// The input key "temp" equals Speed's key and, but for letter case, Temp's name. By the rule
// above, {"temp":7} belongs in Speed and leaves Temp at 0.
template <>
struct ahu::json::Describe<ahu::testing::KeyBeforeName> {
  using R = ahu::testing::KeyBeforeName;
  static constexpr auto fields =
      std::make_tuple(Field{"Temp", "setpoint", &R::Temp}, Field{"Speed", "temp", &R::Speed});
};

template <>
struct ahu::json::Describe<ahu::testing::Numbered> {
  static constexpr auto fields = std::make_tuple(Field{"One", "1", &ahu::testing::Numbered::One});
};

template <>
struct ahu::json::Describe<ahu::testing::Payload> {
  using R = ahu::testing::Payload;
  static constexpr auto fields =
      std::make_tuple(Field{"Cmd", "cmd", &R::Cmd}, Field{"Params", "params", &R::Params});
};

template <>
struct ahu::json::Describe<ahu::testing::Envelope> {
  using R = ahu::testing::Envelope;
  static constexpr auto fields =
      std::make_tuple(Field{"SubDeviceId", "subDeviceId", &R::SubDeviceId},
                      Field{"MsgId", "msgId", &R::MsgId}, Field{"Data", "data", &R::Data});
};

template <>
struct ahu::json::Describe<ahu::testing::AllKinds> {
  using R = ahu::testing::AllKinds;
  static constexpr auto fields =
      std::make_tuple(Field{"Zeta", "zeta", &R::Zeta}, Field{"Signed", "signed", &R::Signed},
                      Field{"Small", "small", &R::Small}, Field{"Real", "real", &R::Real},
                      Field{"Flag", "flag", &R::Flag}, Field{"Any", "any", &R::Any},
                      Field{"Nested", "nested", &R::Nested},
                      Field{"Pointer", "pointer", &R::Pointer}, Field{"List", "list", &R::List});
};

template <>
struct ahu::json::Describe<ahu::testing::OtherIntegers> {
  using R = ahu::testing::OtherIntegers;
  static constexpr auto fields = std::make_tuple(
      Field{"I32", "i32", &R::I32}, Field{"U8", "u8", &R::U8}, Field{"U32", "u32", &R::U32});
};

template <>
struct ahu::json::Describe<ahu::testing::Derived> {
  using R = ahu::testing::Derived;
  // Code is declared in Base, so &R::Code has the type int64_t Base::*, not Derived::*. Field and
  // the code that reads it have to accept a pointer to a member of a base class.
  static constexpr auto fields =
      std::make_tuple(Field{"Code", "code", &R::Code}, Field{"Message", "message", &R::Message});
};
