#pragma once
// Reading a downlink payload (topic "c") as a command envelope: the first JSON value of
// the payload, mapped onto CloudSend by the record-mapping rules.
#include <string>
#include <string_view>

#include "nimbra-sdk/protocal/protocal.h"

namespace nimbra::protocal {

enum class EnvelopeRead {
  Envelope,     // `envelope` holds it
  NotJson,      // no JSON value could be read: `error` holds the decoder's reason
  NotEnvelope,  // the value does not map onto an envelope
};

// Whitespace before the first value is skipped, that one value is read and whatever
// follows it is never looked at; numbers become doubles; nesting deeper than 512 levels
// is no JSON. Allocation failures (std::bad_alloc) are thrown to the caller.
EnvelopeRead ReadCloudSend(std::string_view payload, CloudSend& envelope, std::string& error);

}  // namespace nimbra::protocal
