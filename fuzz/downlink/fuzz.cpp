// A downlink payload as the dispatcher reads it (protocal::ReadCloudSend), and its
// params mapped onto each command's record as the handlers map them. Checked: no
// exception; a failed read leaves the reason (not JSON) or none (no envelope); an
// envelope or record written as JSON and read again is a fixed point from the second
// writing on (the first may turn a document in a string into its value, and integers
// beyond 2^53 into the doubles every number is read as); the print forms of log lines.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.h"
#include "fuzz/check.h"
#include "nimbra-sdk/protocal/read.h"
#include "schema/requests.h"

namespace {

using nimbra::protocal::CloudSend;
using nimbra::protocal::EnvelopeRead;
using nimbra::protocal::ReadCloudSend;

// The envelope read from its own JSON text: always an envelope again.
std::string Rewritten(const std::string& text) {
  CloudSend envelope;
  std::string error;
  FUZZ_REQUIRE(ReadCloudSend(text, envelope, error) == EnvelopeRead::Envelope);
  return ahu::json::ToString(envelope);
}

template <class Req>
void MapParams(const nlohmann::json& params) {
  Req req{};
  if (ahu::json::MapInto(params, req)) return;  // "convert params to map failed: ..."
  ahu::json::PrintForm(req);
  ahu::json::PlusV(req);
  auto reread = [](const std::string& text) {
    Req again{};
    FUZZ_REQUIRE(!ahu::json::MapInto(nlohmann::json::parse(text), again));
    return ahu::json::ToString(again);
  };
  const std::string once = ahu::json::ToString(req);
  const std::string twice = reread(once);
  FUZZ_REQUIRE(reread(twice) == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CloudSend envelope;
  std::string error;
  const EnvelopeRead read = ReadCloudSend(ahu::fuzz::Text(data, size), envelope, error);
  FUZZ_REQUIRE((read == EnvelopeRead::NotJson) == !error.empty());
  if (read != EnvelopeRead::Envelope) return 0;

  ahu::json::PlusV(envelope);
  const std::string once = ahu::json::ToString(envelope);  // empty when params hold NaN
  if (!once.empty()) {
    const std::string twice = Rewritten(once);
    FUZZ_REQUIRE(Rewritten(twice) == twice);
  }
  if (!envelope.Data) return 0;
  const nlohmann::json& params = envelope.Data->Params;
  MapParams<ahu::schema::SetPowerReq>(params);
  MapParams<ahu::schema::SetModeReq>(params);
  MapParams<ahu::schema::SetTempReq>(params);
  MapParams<ahu::schema::FanSpeedReq>(params);
  MapParams<ahu::schema::SetNewFanReq>(params);
  MapParams<ahu::schema::FanValveReq>(params);
  MapParams<ahu::schema::SetValvePowerReq>(params);
  return 0;
}
