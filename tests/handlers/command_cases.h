#pragma once
// The platform's commands with their params, and the frames each one hands its session,
// written as bytes (tests/support/modbus_frames.h builds them with a CRC of its own, not
// the gateway's encoder): one table for the handlers over a recording session
// (tests/handlers) and over a real session on loopback (tests/handlers-live).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "tests/support/modbus_frames.h"

namespace ahu::testing {

struct CommandCase {
  const char* name;
  const char* cmd;
  nlohmann::json params;  // null: the command carries no params
  // Handed to the session, in order: a register write, then the status poll where one
  // follows. An empty frame is handed over and writes nothing.
  std::vector<std::vector<uint8_t>> frames;
};

inline void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name << " (" << c.cmd << " " << c.params.dump() << ")";
}

namespace command_frames {

inline std::vector<std::vector<uint8_t>> WriteAndPoll(uint16_t reg, uint16_t value) {
  return {WriteOneRegister(reg, value), kStatusPoll};
}
inline std::vector<std::vector<uint8_t>> WriteOnly(uint16_t reg, uint16_t value) {
  return {WriteOneRegister(reg, value)};
}

}  // namespace command_frames

inline const std::vector<CommandCase>& CommandCases() {
  using json = nlohmann::json;
  using namespace command_frames;
  // Registers: 0 power, 1 mode, 2 new fan, 4 fan speed, 5 valves, 8 to 10 gates three to
  // five, 14 set temperature.
  const auto powerOn = WriteAndPoll(0, 1);
  const auto powerOff = WriteOnly(0, 0);
  const std::vector<std::vector<uint8_t>> nothing = {};
  static const std::vector<CommandCase> cases = {
      // Missing or null params leave every field zero.
      {"PowerNullSwitchesOff", "setPower", nullptr, powerOff},
      {"PowerEmptyObjectSwitchesOff", "setPower", json::object(), powerOff},
      {"ModeNull", "setMode", nullptr, WriteAndPoll(1, 0)},
      {"TempNull", "setTemp", nullptr, WriteAndPoll(14, 0)},
      {"FanLevelNull", "setFanLevel", nullptr, WriteAndPoll(4, 0)},
      {"NewFanNull", "setNewFan", nullptr, WriteAndPoll(2, 0)},
      {"FanValueNullDoesNothing", "setFanValue", nullptr, nothing},
      {"FanNullSendsEmptyFrame", "setFan", nullptr, {{}}},
      // Power: only a value converting to exactly 1 switches on.
      {"PowerTextOne", "setPower", {{"power", "1"}}, powerOn},
      {"PowerFraction", "setPower", {{"power", 1.9}}, powerOn},
      {"PowerTrue", "setPower", {{"power", true}}, powerOn},
      {"PowerTwo", "setPower", {{"power", 2}}, powerOff},
      {"PowerZero", "setPower", {{"power", 0}}, powerOff},
      {"PowerParamsAsText", "setPower", R"({"power":1})", powerOn},
      // The fan speed is sent under "temp"; its field name "speed" matches too.
      {"FanLevelBySpeed", "setFanLevel", {{"speed", 3}}, WriteAndPoll(4, 3)},
      {"FanLevelByTemp", "setFanLevel", {{"temp", 3}}, WriteAndPoll(4, 3)},
      // No range checks: -1 becomes 65535.
      {"TempOutOfRange", "setTemp", {{"temp", 35}}, WriteAndPoll(14, 35)},
      {"TempMinusOne", "setTemp", {{"temp", -1}}, WriteAndPoll(14, 65535)},
      {"ModeTwo", "setMode", {{"mode", 2}}, WriteAndPoll(1, 2)},
      {"ModeIgnoresOtherKeys", "setMode", {{"temp", 20}}, WriteAndPoll(1, 0)},
      {"NewFanTwo", "setNewFan", {{"mode", 2}}, WriteAndPoll(2, 2)},
      // Gate levels: the gate text must be "03", "04" or "05" exactly.
      {"GateThree", "setFanValue", {{"fan_valve", "03"}, {"value", 40}}, WriteAndPoll(8, 40)},
      {"GateFour", "setFanValue", {{"fan_valve", "04"}, {"value", 45}}, WriteAndPoll(9, 45)},
      {"GateFive", "setFanValue", {{"fan_valve", "05"}, {"value", 90}}, WriteAndPoll(10, 90)},
      {"GateAsNumber", "setFanValue", {{"fan_valve", 3}, {"value", 45}}, nothing},
      {"GateWithoutLeadingZero", "setFanValue", {{"fan_valve", "4"}, {"value", 1}}, nothing},
      {"GateWithPadding", "setFanValue", {{"fan_valve", " 04"}, {"value", 1}}, nothing},
      {"GateKeyUpperCase", "setFanValue", {{"FAN_VALVE", "05"}, {"value", 7}}, WriteAndPoll(10, 7)},
      {"GateKeyHyphen", "setFanValue", {{"fan-valve", "03"}, {"value", 7}}, WriteAndPoll(8, 7)},
      {"GateKeyRunTogether", "setFanValue", {{"fanvalve", "04"}, {"value", 7}}, WriteAndPoll(9, 7)},
      // Valves: one write of the highest valve set to 1 (valve n as bit n-1), no poll;
      // none set to 1 hands over an empty frame.
      {"ValveKeyWithUnderscore", "setFan", {{"valve_1", 1}}, WriteOnly(5, 1)},
      {"ValvesTwoAndFour", "setFan", {{"valve2", 1}, {"valve4", 1}}, WriteOnly(5, 8)},
      {"ValveFive", "setFan", {{"valve5", 1}}, WriteOnly(5, 16)},
      {"ValveNotOne", "setFan", {{"valve1", 2}}, {{}}},
  };
  return cases;
}

}  // namespace ahu::testing
