// The platform's HTTP answers (registration and authentication) as the cloud link decodes
// them. Checked: no exception; a failure is the decoder's own text and leaves the record
// as it was; a decoded record written as JSON decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/check.h"
#include "nimbra-sdk/schema/decode.h"

namespace {

using namespace nimbra::schema;

bool Same(const RegisterResponse& a, const RegisterResponse& b) {
  return a.Code == b.Code && a.Message == b.Message && a.Data.DeviceId == b.Data.DeviceId &&
         a.Data.DeviceSecret == b.Data.DeviceSecret && a.Data.DeviceKey == b.Data.DeviceKey &&
         a.Data.DeviceIdentifier == b.Data.DeviceIdentifier;
}

bool Same(const LoginResponse& a, const LoginResponse& b) {
  return a.Code == b.Code && a.Message == b.Message && a.Data.AccessToken == b.Data.AccessToken &&
         a.Data.AccessAddr == b.Data.AccessAddr;
}

template <class R>
void Check(std::string_view body) {
  R r;
  r.Code = 42;
  if (ahu::Error e = Decode(body, r)) {
    FUZZ_REQUIRE(e.Text().starts_with("json: "));
    FUZZ_REQUIRE(r.Code == 42 && r.Message.empty());
    return;
  }
  R again;
  FUZZ_REQUIRE(!Decode(ahu::json::ToString(r), again));
  FUZZ_REQUIRE(Same(r, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = ahu::fuzz::Text(data, size);
  Check<RegisterResponse>(body);
  Check<LoginResponse>(body);
  return 0;
}
