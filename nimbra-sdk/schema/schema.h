/*
 * Plain records carry the registration and authentication exchanges, and the Describe
 * specialization for each ties its members to JSON keys. Register and Authentication fill a params
 * record and write it with ahu::json::ToString, then schema::Decode reads the answer into a
 * response record. Data is used only when the decode succeeded and Code is 0. A new member needs
 * an entry in its record's field list as well.
 */
#pragma once
// Request and response records of the platform's HTTP API.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/json.h"

namespace nimbra::schema {

// Register fills this by position from the config; since all three members are strings, a changed
// order would still compile and send values under the wrong keys.
struct RegisterRequestParams {
  std::string ProductKey;  // "product_key"
  std::string DeviceCode;  // "device_code"
  std::string Version;     // "version"
};

struct AuthRequestParams {
  int64_t DeviceId = 0;      // "device_id"
  std::string DeviceSecret;  // "device_secret"
  std::string Protocol;      // "protocol"
};

// Any Code but 0 is a refusal, and Message then becomes the text of the error the caller gets.
struct Common {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
};

struct RegisterData {
  int64_t DeviceId = 0;          // "device_id"
  std::string DeviceSecret;      // "device_secret"
  std::string DeviceKey;         // "device_key"
  std::string DeviceIdentifier;  // "device_identifier"
};

struct RegisterResponse : Common {
  RegisterData Data;  // "data"
};

struct DeviceAuthData {
  std::string AccessToken;  // "access_token": hexadecimal text
  std::string AccessAddr;   // "access_addr": host:port
};

struct LoginResponse : Common {
  DeviceAuthData Data;  // "data"
};

}  // namespace nimbra::schema

// Field lists: the request bodies are written in this order; the print forms of log
// lines use the names.
template <>
struct ahu::json::Describe<nimbra::schema::RegisterRequestParams> {
  using R = nimbra::schema::RegisterRequestParams;
  static constexpr auto fields = std::make_tuple(Field{"ProductKey", "product_key", &R::ProductKey},
                                                 Field{"DeviceCode", "device_code", &R::DeviceCode},
                                                 Field{"Version", "version", &R::Version});
};

template <>
struct ahu::json::Describe<nimbra::schema::AuthRequestParams> {
  using R = nimbra::schema::AuthRequestParams;
  static constexpr auto fields =
      std::make_tuple(Field{"DeviceId", "device_id", &R::DeviceId},
                      Field{"DeviceSecret", "device_secret", &R::DeviceSecret},
                      Field{"Protocol", "protocol", &R::Protocol});
};

template <>
struct ahu::json::Describe<nimbra::schema::Common> {
  using R = nimbra::schema::Common;
  static constexpr auto fields =
      std::make_tuple(Field{"Code", "code", &R::Code}, Field{"Message", "message", &R::Message});
};

template <>
struct ahu::json::Describe<nimbra::schema::RegisterData> {
  using R = nimbra::schema::RegisterData;
  // The secret is in this list, so printing the whole record would show it; the result line goes
  // through RegisterShown in register.cpp instead.
  static constexpr auto fields =
      std::make_tuple(Field{"DeviceId", "device_id", &R::DeviceId},
                      Field{"DeviceSecret", "device_secret", &R::DeviceSecret},
                      Field{"DeviceKey", "device_key", &R::DeviceKey},
                      Field{"DeviceIdentifier", "device_identifier", &R::DeviceIdentifier});
};

template <>
struct ahu::json::Describe<nimbra::schema::RegisterResponse> {
  using R = nimbra::schema::RegisterResponse;
  // Members inherited from Common are listed again, because nothing here draws on Common's own
  // list; one added there has to be added here and for LoginResponse too.
  static constexpr auto fields =
      std::make_tuple(Field{"Code", "code", &R::Code}, Field{"Message", "message", &R::Message},
                      Field{"Data", "data", &R::Data});
};

template <>
struct ahu::json::Describe<nimbra::schema::DeviceAuthData> {
  using R = nimbra::schema::DeviceAuthData;
  static constexpr auto fields =
      std::make_tuple(Field{"AccessToken", "access_token", &R::AccessToken},
                      Field{"AccessAddr", "access_addr", &R::AccessAddr});
};

template <>
struct ahu::json::Describe<nimbra::schema::LoginResponse> {
  using R = nimbra::schema::LoginResponse;
  static constexpr auto fields =
      std::make_tuple(Field{"Code", "code", &R::Code}, Field{"Message", "message", &R::Message},
                      Field{"Data", "data", &R::Data});
};
