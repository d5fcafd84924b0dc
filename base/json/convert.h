#pragma once
// Conversions of decoded values into record fields, as the record mapping does them.
// None of them fails: a value that does not convert gives the zero value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ahu::json {

// Unsigned fields. A number is truncated toward zero and reduced to the field's low bits
// (-1 -> 65535, 65536 -> 0); true 1, false 0. A string: "0x"/"0X" hexadecimal, else a
// leading "0" with only octal digits octal ("017" -> 15), else a decimal integer, else a
// floating-point text handled like a number ("3.7" -> 3, "1e2" -> 100), else 0.
// Null, objects and arrays give 0.
uint16_t ToUint16(const nlohmann::json& v);
uint64_t ToUint64(const nlohmann::json& v);  // the same, reduced to 64 bits

// Signed fields: the same rules, except that integer strings may carry "+" or "-", and
// that values beyond the range saturate at its ends. NaN gives 0.
int64_t ToInt64(const nlohmann::json& v);
// A double as a signed field takes it: toward zero, NaN 0, beyond the range its ends.
int64_t TruncateToInt64(double d);

// Text fields: a string unchanged; a number as its shortest decimal text without
// exponent (3 -> "3", 2.5 -> "2.5"); "true", "false"; null ""; objects and arrays as
// compact JSON text.
std::string ToText(const nlohmann::json& v);

// Floating-point fields: numbers as they are, booleans 1 and 0, strings as above
// (integer forms first, then floating-point text), anything else 0.
double ToDouble(const nlohmann::json& v);

// Boolean fields: false for false, null, 0, empty objects and arrays, and the strings
// "", "0", "no", "off" and "false" in any letter case; true otherwise.
bool ToBool(const nlohmann::json& v);

// The value in the plain form used in error texts and log lines: strings unchanged,
// numbers in the general form ("5", "2.5", "1e+06"), "true", "false", "<nil>" for null,
// compact JSON for objects and arrays.
std::string PlainText(const nlohmann::json& v);

}  // namespace ahu::json
