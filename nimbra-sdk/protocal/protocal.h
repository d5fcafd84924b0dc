#pragma once
// MQTT message records of the cloud link.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbra::protocal {

using Protocol = std::string;

// Payload of a command envelope (and of a devSend report).
struct Data {
  std::string Cmd;        // "cmd"
  nlohmann::json Params;  // "params": the decoded value, left as decoded
};

// The downlink command envelope on topic "c".
struct CloudSend {
  std::string Action;           // "action"
  std::string DeviceCode;       // "deviceCode"
  std::string SubDeviceId;      // "subDeviceId"
  int64_t MsgId = 0;            // "msgId"
  int64_t Timestamp = 0;        // "timestamp"
  std::shared_ptr<Data> Data;   // "data"; empty when the envelope carries none
};

}  // namespace nimbra::protocal
