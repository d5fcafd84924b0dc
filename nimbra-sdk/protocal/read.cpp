#include "nimbra-sdk/protocal/read.h"

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/read.h"

namespace nimbra::protocal {
namespace {

// Far deeper than any command needs; a hostile payload cannot make the decoded value
// deep enough to exhaust the stack of what recurses over it later (copies, text forms).
constexpr ahu::json::ReadOptions kEnvelopeJson{.maxDepth = 512, .numbersAsDoubles = true};

}  // namespace

EnvelopeRead ReadCloudSend(std::string_view payload, CloudSend& envelope, std::string& error) {
  nlohmann::json value;
  if (!ahu::json::ReadFirstValue(payload, value, error, kEnvelopeJson)) {
    return EnvelopeRead::NotJson;
  }
  if (ahu::json::MapInto(value, envelope)) return EnvelopeRead::NotEnvelope;
  return EnvelopeRead::Envelope;
}

}  // namespace nimbra::protocal
