// YAML into the common tree. yaml-cpp leaves scalars untyped; plain scalars are typed
// here by the YAML 1.2 core schema, so that "Port: 9000" is a number and
// "Debug: true" a boolean, while a quoted "9000" stays text.
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include <yaml-cpp/yaml.h>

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

template <class T>
bool ParseWhole(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseWhole(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// An integer of the core schema: decimal (with sign), 0o octal or 0x hexadecimal.
std::optional<json> Integer(const std::string& s) {
  static const std::regex kDecimal("[-+]?[0-9]+");
  static const std::regex kOctal("0o[0-7]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  uint64_t u = 0;
  if (std::regex_match(s, kOctal) && ParseWhole(std::string_view(s).substr(2), u, 8)) return u;
  if (std::regex_match(s, kHex) && ParseWhole(std::string_view(s).substr(2), u, 16)) return u;
  if (!std::regex_match(s, kDecimal)) return std::nullopt;
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t i = 0;
  if (ParseWhole(digits, i)) return i;
  if (ParseWhole(digits, u)) return u;
  double d = 0;  // beyond 64 bits: kept as a number, like any other parser would
  if (ParseWhole(digits, d)) return d;
  return std::nullopt;
}

std::optional<json> Float(const std::string& s) {
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return std::numeric_limits<double>::infinity();
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!std::regex_match(s, kFloat)) return std::nullopt;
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
  if (auto i = Integer(s)) return *i;
  if (auto f = Float(s)) return *f;
  return s;
}

std::string KeyText(const YAML::Node& key) {
  return key.IsScalar() ? key.Scalar() : YAML::Dump(key);
}

json Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) out[KeyText(entry.first)] = Convert(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(Convert(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      // Quoted scalars carry the tag "!"; an explicit !!str is text as well.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return PlainScalar(node.Scalar());
    default:
      return nullptr;
  }
}

}  // namespace

Parsed ParseYaml(std::string_view text) {
  try {
    return Parsed{Convert(YAML::Load(std::string(text))), {}};
  } catch (const YAML::Exception& e) {
    return Failed(e.what());
  }
}

}  // namespace ahu::config
