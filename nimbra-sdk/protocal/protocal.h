#pragma once
// MQTT message records of the cloud link.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "base/json/json.h"

namespace nimbra::protocal {

using Protocol = std::string;

// Payload of a command envelope (and of a devSend report).
struct Data {
  std::string Cmd;        // "cmd"
  nlohmann::json Params;  // "params": the decoded value, left as decoded
};

// The downlink command envelope on topic "c".
struct CloudSend {
  std::string Action;                    // "action"
  std::string DeviceCode;                // "deviceCode"
  std::string SubDeviceId;               // "subDeviceId"
  int64_t MsgId = 0;                     // "msgId"
  int64_t Timestamp = 0;                 // "timestamp"
  std::shared_ptr<protocal::Data> Data;  // "data"; empty when the envelope carries none
};

// devLogin / devLogout on topic "s".
struct DevLogin {
  std::string Action;       // "action": "devLogin" or "devLogout"
  int64_t MsgId = 1;        // "msgId"
  std::string DeviceCode;   // "deviceCode"
  std::string SubDeviceId;  // "subDeviceId"
  int64_t Timestamp = 0;    // "timestamp": seconds since the epoch
};

// The data of a devSend report: the keys of Data, with params in whatever form the
// caller has them (a status record, a decoded value), written without being copied or
// turned into a JSON tree first.
struct ReportData {
  std::string Cmd;           // "cmd"
  ahu::json::Params Params;  // "params"; borrowed: the value must outlive the record
};

// devSend on topic "s". Note the order: the sub-device comes before the device code,
// the other way round from DevLogin.
struct DevReport {
  std::string Action = "devSend";  // "action"
  int64_t MsgId = 1;               // "msgId"
  std::string SubDeviceId;         // "subDeviceId"
  std::string DeviceCode;          // "deviceCode"
  int64_t TimeStamp = 0;           // "timestamp": seconds since the epoch
  ReportData Data;                 // "data"
};

}  // namespace nimbra::protocal

namespace ahu::json {

template <>
struct Describe<nimbra::protocal::Data> {
  using R = nimbra::protocal::Data;
  static constexpr auto fields =
      std::make_tuple(Field{"Cmd", "cmd", &R::Cmd}, Field{"Params", "params", &R::Params});
};

template <>
struct Describe<nimbra::protocal::ReportData> {
  using R = nimbra::protocal::ReportData;
  static constexpr auto fields =
      std::make_tuple(Field{"Cmd", "cmd", &R::Cmd}, Field{"Params", "params", &R::Params});
};

template <>
struct Describe<nimbra::protocal::CloudSend> {
  using R = nimbra::protocal::CloudSend;
  static constexpr auto fields = std::make_tuple(
      Field{"Action", "action", &R::Action}, Field{"DeviceCode", "deviceCode", &R::DeviceCode},
      Field{"SubDeviceId", "subDeviceId", &R::SubDeviceId}, Field{"MsgId", "msgId", &R::MsgId},
      Field{"Timestamp", "timestamp", &R::Timestamp}, Field{"Data", "data", &R::Data});
};

template <>
struct Describe<nimbra::protocal::DevLogin> {
  using R = nimbra::protocal::DevLogin;
  static constexpr auto fields =
      std::make_tuple(Field{"Action", "action", &R::Action}, Field{"MsgId", "msgId", &R::MsgId},
                      Field{"DeviceCode", "deviceCode", &R::DeviceCode},
                      Field{"SubDeviceId", "subDeviceId", &R::SubDeviceId},
                      Field{"Timestamp", "timestamp", &R::Timestamp});
};

template <>
struct Describe<nimbra::protocal::DevReport> {
  using R = nimbra::protocal::DevReport;
  static constexpr auto fields = std::make_tuple(
      Field{"Action", "action", &R::Action}, Field{"MsgId", "msgId", &R::MsgId},
      Field{"SubDeviceId", "subDeviceId", &R::SubDeviceId},
      Field{"DeviceCode", "deviceCode", &R::DeviceCode},
      Field{"TimeStamp", "timestamp", &R::TimeStamp}, Field{"Data", "data", &R::Data});
};

}  // namespace ahu::json
