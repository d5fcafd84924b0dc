// Registration and authentication: the two HTTP exchanges that give the gateway its
// platform identity and the token for the MQTT session. Both block the calling thread.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/http/client.h"
#include "base/json/json.h"
#include "base/text/hex.h"
#include "metrics/gateway.h"
#include "nimbra-sdk/errors/errors.h"
#include "nimbra-sdk/logger/logger.h"
#include "nimbra-sdk/schema/decode.h"
#include "nimbra-sdk/v2/gateway.h"

namespace nimbra::v2 {
namespace {

// Both paths are appended to NimbraServer as they stand, so that setting must bring the scheme and
// host and no trailing slash.
constexpr std::string_view kRegistrationPath = "/v1/devices/registration";
constexpr std::string_view kAuthenticationPath = "/v1/devices/authentication";

// What the result lines show: the identity without its secret, the address without the
// token.
struct RegisterShown {
  int64_t DeviceId = 0;
  std::string DeviceKey;
  std::string DeviceIdentifier;
};
struct AuthShown {
  std::string AccessAddr;
};

}  // namespace
}  // namespace nimbra::v2

// An explicit specialization has to stand in a namespace enclosing ahu::json and ahead of the
// first use, so nimbra::v2 is closed here and opened again below.
template <>
struct ahu::json::Describe<nimbra::v2::RegisterShown> {
  using R = nimbra::v2::RegisterShown;
  static constexpr auto fields = std::make_tuple(
      Field{"DeviceId", "device_id", &R::DeviceId}, Field{"DeviceKey", "device_key", &R::DeviceKey},
      Field{"DeviceIdentifier", "device_identifier", &R::DeviceIdentifier});
};

template <>
struct ahu::json::Describe<nimbra::v2::AuthShown> {
  using R = nimbra::v2::AuthShown;
  static constexpr auto fields =
      std::make_tuple(Field{"AccessAddr", "access_addr", &R::AccessAddr});
};

namespace nimbra::v2 {
namespace {

using ahu::metrics::RequestOutcome;

void countRegistration(RequestOutcome o) { ahu::metrics::Gateway().Registration(o); }
void countAuthentication(RequestOutcome o) { ahu::metrics::Gateway().Authentication(o); }

Error invalidHexByte(unsigned char c) {
  // Only printable ASCII is quoted as a character: 'g' gives U+0067 'g', while a line feed gives
  // just U+000A and cannot break up a log line.
  if (c >= 0x20 && c < 0x7f)
    return Error::Format("encoding/hex: invalid byte: U+{:04X} '{}'", c, char(c));
  return Error::Format("encoding/hex: invalid byte: U+{:04X}", c);
}

// Hexadecimal text to bytes, upper or lower case, with Go's encoding/hex error texts.
std::pair<std::string, Error> decodeHex(std::string_view text) {
  ahu::text::DecodedHex decoded = ahu::text::DecodeHex(text);
  // When both faults are found, the invalid byte is reported ahead of the odd length.
  if (decoded.invalid) return {{}, invalidHexByte(*decoded.invalid)};
  if (decoded.oddLength) return {{}, Error::New("encoding/hex: odd length hex string")};
  return {std::move(decoded.bytes), {}};
}

// What differs between the two exchanges, apart from their records.
struct Exchange {
  std::string_view path;
  std::string_view failedPrefix;  // before the HTTP client's reason in the log line
  const Error* failed;            // returned when no answer came
  void (*count)(RequestOutcome);
};

constexpr Exchange kRegistration{kRegistrationPath, "请求服务器失败:", &errors::ErrRegisterToServer,
                                 countRegistration};
constexpr Exchange kAuthentication{kAuthenticationPath, "", &errors::ErrAutoToServer,
                                   countAuthentication};

// The steps both take: POST the request to the path, decode the answer into `response`
// and check its code. Each failure is logged and counted here; the caller counts its
// success, and the refusal comes back as an error with the platform's own text.
template <class Request, class Response>
Error exchange(const Exchange& x, const ahu::http::Client& http, const std::string& server,
               logger::Interface* log, const Request& request, Response& response) {
  const ahu::http::Result answer =
      http.Post(server + std::string(x.path), ahu::json::ToString(request));
  if (!answer.error.empty()) {
    logger::Tracef(log, "{}{}", x.failedPrefix, answer.error);
    x.count(RequestOutcome::RequestFailed);
    return *x.failed;
  }
  if (Error e = schema::Decode(answer.body, response)) {
    logger::Tracef(log, "{}", e.Text());
    x.count(RequestOutcome::BadResponse);
    return errors::ErrResponseFromServer;
  }
  if (response.Code != 0) {
    x.count(RequestOutcome::Refused);
    return Error::New(response.Message);
  }
  return {};
}

}  // namespace

std::pair<std::shared_ptr<schema::RegisterData>, Error> Gateway::Register() {
  logger::Interface* log = config_.Logger.get();
  const schema::RegisterRequestParams params{config_.ProductKey, config_.DeviceCode,
                                             config_.Version};
  schema::RegisterResponse response;
  if (Error e =
          exchange(kRegistration, *httpClient_, config_.NimbraServer, log, params, response)) {
    return {nullptr, e};
  }

  const schema::RegisterData& data = response.Data;
  logger::Tracef(
      log, "网关注册结果:{}",
      ahu::json::PlusV(RegisterShown{data.DeviceId, data.DeviceKey, data.DeviceIdentifier}));
  deviceId_ = data.DeviceId;
  deviceIdentifier_ = data.DeviceIdentifier;
  deviceKey_ = data.DeviceKey;
  deviceSecret_ = data.DeviceSecret;
  countRegistration(RequestOutcome::Ok);
  return {std::make_shared<schema::RegisterData>(data), {}};
}

std::pair<std::shared_ptr<schema::DeviceAuthData>, Error> Gateway::Authentication() {
  if (deviceSecret_.empty() || deviceId_ == 0 || deviceKey_.empty() || deviceIdentifier_.empty()) {
    countAuthentication(RequestOutcome::NotRegistered);
    return {nullptr, errors::ErrDeviceNotRegister};
  }
  logger::Interface* log = config_.Logger.get();
  const schema::AuthRequestParams params{deviceId_, deviceSecret_, config_.Protocol};
  schema::LoginResponse response;
  if (Error e =
          exchange(kAuthentication, *httpClient_, config_.NimbraServer, log, params, response)) {
    return {nullptr, e};
  }

  const schema::DeviceAuthData& data = response.Data;
  logger::Tracef(log, "网关认证结果:{}", ahu::json::PlusV(AuthShown{data.AccessAddr}));
  auto [token, err] = decodeHex(data.AccessToken);
  if (err) {
    countAuthentication(RequestOutcome::BadResponse);
    return {nullptr, err};
  }
  accessToken_ = std::move(token);
  accessAddr_ = data.AccessAddr;
  countAuthentication(RequestOutcome::Ok);
  return {std::make_shared<schema::DeviceAuthData>(data), {}};
}

}  // namespace nimbra::v2
