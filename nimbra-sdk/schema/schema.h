#pragma once
// Request and response records of the platform's HTTP API.
#include <cstdint>
#include <string>

namespace nimbra::schema {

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
