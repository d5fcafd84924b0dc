#pragma once
// Strict decoding of the platform's HTTP answers into their records.
//
// One JSON value with optional whitespace around it; an empty body, malformed JSON or
// anything after the value fails. Object keys are matched to fields by JSON key, exactly
// or else ignoring letter case; unknown keys are ignored; a missing or null value leaves
// the field at zero. A value of another JSON type, or for an integer field a number with
// a fraction, an exponent or out of the signed 64-bit range, fails. The literal null
// gives a record of zeros; any other top-level value that is not an object fails. So
// does nesting deeper than 512 arrays and objects, found as it is read.
// On failure `out` is left as it was. Error texts never quote string values.
#include <string_view>

#include "base/error/error.h"
#include "nimbra-sdk/schema/schema.h"

namespace nimbra::schema {

ahu::Error Decode(std::string_view body, RegisterResponse& out);
ahu::Error Decode(std::string_view body, LoginResponse& out);

}  // namespace nimbra::schema
