// YAML into the common tree. yaml-cpp leaves scalars untyped; plain scalars are typed
// here by the YAML 1.2 core schema, so that "Port: 9000" is a number and
// "Debug: true" a boolean, while a quoted "9000" stays text.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/config/parsers.h"

namespace ahu::config {
namespace {

using nlohmann::json;

bool OneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// from_chars stops without an error at the first character it cannot use, so the check of the end
// is what refuses "12ab". An out-of-range value sets ec and fails too, which lets the caller try a
// wider type.
template <class T>
bool ParseWhole(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// Being no template, this overload is preferred for a double, whose from_chars takes no numeric
// base.
bool ParseWhole(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// An empty run fails, so a bare "0x" or a lone "+" is no number and stays text.
bool Digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool HexDigit(char c) { return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view WithoutSign(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return s;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatSyntax(std::string_view s) {
  s = WithoutSign(s);
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  // "1.5e-3" splits into the mantissa "1.5" and the exponent "-3"; "1e" fails here, as no digit
  // follows the e.
  if (e != std::string_view::npos && !Digits(WithoutSign(s.substr(e + 1)), Dec)) return false;
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return Digits(mantissa, Dec);
  std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return Digits(fraction, Dec);
  return Digits(whole, Dec) && (fraction.empty() || Digits(fraction, Dec));
}

// An integer of the core schema: decimal (with sign), 0o octal or 0x hexadecimal.
std::optional<json> Integer(const std::string& s) {
  std::string_view v = s;
  uint64_t u = 0;
  if (v.starts_with("0o") && Digits(v.substr(2), Oct) && ParseWhole(v.substr(2), u, 8)) return u;
  if (v.starts_with("0x") && Digits(v.substr(2), HexDigit) && ParseWhole(v.substr(2), u, 16)) {
    return u;
  }
  // Past this point the text is decimal digits with at most one sign, so "010" reads as 10, not as
  // octal.
  if (!Digits(WithoutSign(v), Dec)) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t i = 0;
  if (ParseWhole(v, i)) return i;
  // Signed is tried first, so only values above the int64 maximum, such as 9223372036854775808,
  // get here and fit. A negative number below the int64 range fails here as well, since an
  // unsigned from_chars takes no minus, and goes on to double.
  if (ParseWhole(v, u)) return u;
  double d = 0;  // beyond 64 bits: kept as a number, like any other parser would
  if (ParseWhole(v, d)) return d;
  return std::nullopt;
}

std::optional<json> Float(const std::string& s) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return std::numeric_limits<double>::infinity();
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also accept words such as "inf" and "nan"; the syntax check keeps those as
  // text, because the schema spells them with a dot.
  if (!FloatSyntax(s)) return std::nullopt;
  std::string_view text = s;
  if (text.starts_with('+')) text.remove_prefix(1);
  double d = 0;
  if (ParseWhole(text, d)) return d;
  return std::nullopt;
}

json PlainScalar(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(s, {"true", "True", "TRUE"})) return true;
  if (OneOf(s, {"false", "False", "FALSE"})) return false;
  // Integer must come before Float: the float syntax also matches "9000", which would then turn
  // into a double.
  if (auto i = Integer(s)) return *i;
  if (auto f = Float(s)) return *f;
  return s;
}

// JSON keys are strings, so a scalar key keeps its text untyped: the keys 1 and "1" are the same,
// and the later entry replaces the earlier one.
std::string KeyText(const YAML::Node& key) {
  return key.IsScalar() ? key.Scalar() : YAML::Dump(key);
}

json Convert(const YAML::Node& node, int depth) {
  // Scalars are counted too: with the root at depth 1, a value inside 256 nested lists stands at
  // 257 and throws.
  CheckDepth(depth);
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) out[KeyText(entry.first)] = Convert(entry.second, depth + 1);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(Convert(item, depth + 1));
      return out;
    }
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the tag "!"; an explicit !!str is text as well.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return PlainScalar(node.Scalar());
    // Null nodes end here, so an empty document succeeds with a null tree.
    default:
      return nullptr;
  }
}

}  // namespace

Parsed ParseYaml(std::string_view text) {
  try {
    return Parsed{Convert(YAML::Load(std::string(text)), 1), {}};
  } catch (const TooDeep&) {
    return Failed(kTooDeep);
  } catch (const YAML::Exception& e) {
    return Failed(e.what());
  }
}

}  // namespace ahu::config
