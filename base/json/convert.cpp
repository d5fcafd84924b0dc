/*
 * Turns one decoded JSON value into an integer, double, bool or text by switching on its stored
 * type, falling back to zero, false or empty text where nothing fits. Strings bound for numeric
 * results go through ReadText, which sorts them into integer, float or neither; the caller then
 * applies its own range policy to that TextNumber. The unsigned side wraps modulo 2^64, while the
 * signed side clamps. The functions share no mutable state, so the order of calls does not matter.
 */
#include "base/json/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "base/json/format.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "base/text/hex.h"

namespace ahu::json {
namespace {

// Powers of two are exact as doubles, whereas the largest int64_t and uint64_t values are not, so
// range checks compare against these.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A number read from a string.
struct TextNumber {
  enum class Kind { None, Integer, Float } kind = Kind::None;
  bool negative = false;  // integers only; floats carry their sign
  uint64_t low = 0;       // an integer's magnitude modulo 2^64
  bool overflow = false;  // the magnitude does not fit 64 bits
  double value = 0;       // a float
};

// All of `digits` in `base`; false when one is not a digit of it (or there is none).
// The magnitude wraps modulo 2^64, which keeps the low bits exact for unsigned fields.
bool ReadDigits(std::string_view digits, unsigned base, TextNumber& n) {
  if (digits.empty()) return false;
  uint64_t low = 0;
  bool overflow = false;
  for (char c : digits) {
    const int d = text::HexDigitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // The flag is sticky: once a step wraps, later digits cannot clear it. "18446744073709551617"
    // ends with low 1 and overflow set.
    overflow |= __builtin_mul_overflow(low, uint64_t{base}, &low);
    overflow |= __builtin_add_overflow(low, static_cast<uint64_t>(d), &low);
  }
  // `n` is written only after every digit has passed, so a failed attempt leaves it ready for the
  // next base.
  n.kind = TextNumber::Kind::Integer;
  n.low = low;
  n.overflow = overflow;
  return true;
}

// A whole floating-point text with an optional sign: "3.7", "-1e2", "+.5", "inf".
bool ReadFloat(std::string_view s, double& out) {
  std::string_view body = s;
  // from_chars rejects a leading "+", so it is dropped here; "+-1" must then be refused, or it
  // would read as -1.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return false;
  }
  if (body.empty()) return false;
  const char* end = body.data() + body.size();
  auto r = std::from_chars(body.data(), end, out, std::chars_format::general);
  // Trailing characters disqualify the whole text: "3.7x" is not read as 3.7.
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // The text is well formed; strtod tells overflow (+-HUGE_VAL) from underflow.
    out = std::strtod(std::string(body).c_str(), nullptr);
    return true;
  }
  return r.ec == std::errc{};
}

// Tries the integer forms before the float form. "089" fails as octal at the 8 and is read as
// decimal 89; "0x" with bad digits skips both of those and ends as None.
TextNumber ReadText(std::string_view s, bool allowSign) {
  TextNumber n;
  std::string_view body = s;
  if (allowSign && !body.empty() && (body[0] == '+' || body[0] == '-')) {
    n.negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    if (ReadDigits(body.substr(2), 16, n)) return n;
  } else if (!body.empty() && body[0] == '0' && ReadDigits(body, 8, n)) {
    return n;
  } else if (ReadDigits(body, 10, n)) {
    return n;
  }
  // Clears a sign noted above, because ReadFloat starts again from `s`, sign included.
  n = TextNumber{};
  if (ReadFloat(s, n.value)) n.kind = TextNumber::Kind::Float;
  return n;
}

uint64_t WrapToUint64(double d) {
  if (!std::isfinite(d)) return 0;
  // Reducing before the cast matters: converting a double outside the target's range is undefined.
  // For -1, r is -1 and the last line computes 0 - 1, which is 2^64 - 1.
  const double r = std::fmod(std::trunc(d), kTwo64);  // exact, in (-2^64, 2^64)
  if (r >= 0) return static_cast<uint64_t>(r);
  return 0 - static_cast<uint64_t>(-r);
}

int64_t SaturateToInt64(const TextNumber& n) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!n.negative) return n.overflow || n.low > kMax ? int64_t{kMax} : static_cast<int64_t>(n.low);
  // A magnitude of exactly 2^63 also lands here and gives the right value, the minimum; anything
  // smaller can be negated without overflow.
  if (n.overflow || n.low > kMax) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(n.low);
}

std::string CompactText(const nlohmann::json& v) {
  std::string out;
  Writer w(out);
  // On an error the partly written text is dropped and the result is empty.
  if (w.Value(v)) return {};
  return out;
}

}  // namespace

int64_t TruncateToInt64(double d) {
  // NaN has to go first, since it fails both comparisons below and would reach the cast.
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

uint64_t ToUint64(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::number_integer:
      return static_cast<uint64_t>(v.get<int64_t>());
    case Type::number_unsigned:
      return v.get<uint64_t>();
    case Type::number_float:
      return WrapToUint64(v.get<double>());
    case Type::boolean:
      return v.get<bool>() ? 1 : 0;
    case Type::string: {
      // With signs not allowed, "-1" is no integer here; it is read as the float -1 and wrapped to
      // 2^64 - 1. Signed texts therefore carry only a double's precision.
      const TextNumber n = ReadText(v.get_ref<const std::string&>(), false);
      if (n.kind == TextNumber::Kind::Integer) return n.low;
      if (n.kind == TextNumber::Kind::Float) return WrapToUint64(n.value);
      return 0;
    }
    default:
      return 0;
  }
}

// Cutting twice is harmless because 2^16 divides 2^64: 70000 gives 4464, and -1 gives 65535.
uint16_t ToUint16(const nlohmann::json& v) { return static_cast<uint16_t>(ToUint64(v)); }

int64_t ToInt64(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::number_integer:
      return v.get<int64_t>();
    case Type::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
      // Clamped before the cast, which would otherwise turn large unsigned values negative.
      return u > kMax ? int64_t{kMax} : static_cast<int64_t>(u);
    }
    case Type::number_float:
      return TruncateToInt64(v.get<double>());
    case Type::boolean:
      return v.get<bool>() ? 1 : 0;
    case Type::string: {
      const TextNumber n = ReadText(v.get_ref<const std::string&>(), true);
      if (n.kind == TextNumber::Kind::Integer) return SaturateToInt64(n);
      if (n.kind == TextNumber::Kind::Float) return TruncateToInt64(n.value);
      return 0;
    }
    default:
      return 0;
  }
}

double ToDouble(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return v.get<double>();
    case Type::boolean:
      return v.get<bool>() ? 1 : 0;
    case Type::string: {
      const TextNumber n = ReadText(v.get_ref<const std::string&>(), true);
      if (n.kind == TextNumber::Kind::Float) return n.value;
      if (n.kind != TextNumber::Kind::Integer) return 0;
      // After an overflow `low` holds only the wrapped remainder, so infinity stands for the
      // magnitude instead.
      const double magnitude =
          n.overflow ? std::numeric_limits<double>::infinity() : static_cast<double>(n.low);
      return n.negative ? -magnitude : magnitude;
    }
    default:
      return 0;
  }
}

bool ToBool(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::boolean:
      return v.get<bool>();
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      // NaN compares unequal to 0 and so counts as true.
      return v.get<double>() != 0;
    case Type::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // Strings are compared as text, not as numbers, so "0.0" and "00" are true.
      for (std::string_view no : {"", "0", "no", "off", "false"}) {
        if (text::EqualsIgnoringAsciiCase(s, no)) return false;
      }
      return true;
    }
    case Type::object:
    case Type::array:
      return !v.empty();
    default:
      return false;
  }
}

std::string ToText(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::string:
      return v.get<std::string>();
    case Type::number_integer:
      return std::to_string(v.get<int64_t>());
    case Type::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Type::number_float:
      return PlainNumber(v.get<double>());
    case Type::boolean:
      return v.get<bool>() ? "true" : "false";
    case Type::object:
    case Type::array:
      return CompactText(v);
    default:
      return {};
  }
}

std::string PlainText(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  // Floats must branch off before ToText, which never uses an exponent: 1e6 is "1e+06" here but
  // "1000000" there.
  if (v.is_number_float()) return GeneralNumber(v.get<double>());
  return ToText(v);
}

}  // namespace ahu::json
