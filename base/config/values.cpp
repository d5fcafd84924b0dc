#include "base/config/values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace ahu::config {
namespace {

using nlohmann::json;

// Toward zero; NaN reads 0 and values beyond the range are clamped.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Shortest text that reads back as the same double, never with an exponent.
std::string DecimalText(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

int64_t TextToInt(std::string_view s) {
  // from_chars takes a "-" but no "+"; one leading "+" is allowed here, and no sign after it.
  std::string_view digits = s;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('+') || digits.starts_with('-')) return 0;
  }
  const char* end = digits.data() + digits.size();
  int64_t i = 0;
  auto r = std::from_chars(digits.data(), end, i);
  if (r.ec == std::errc() && r.ptr == end) return i;
  if (r.ec == std::errc::result_out_of_range && r.ptr == end) {
    return digits.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                   : std::numeric_limits<int64_t>::max();
  }
  double d = 0;
  auto f = std::from_chars(digits.data(), end, d);
  if (f.ptr == end && (f.ec == std::errc() || f.ec == std::errc::result_out_of_range) &&
      std::isfinite(d)) {
    return Truncate(d);
  }
  return 0;
}

bool FalseWord(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.empty() || lower == "0" || lower == "no" || lower == "off" || lower == "false";
}

}  // namespace

const json* Find(const json& root, std::string_view key) {
  const json* node = &root;
  while (true) {
    auto dot = key.find('.');
    std::string part(key.substr(0, dot));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    key.remove_prefix(dot + 1);
  }
}

std::string ReadText(const json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer() && !v->is_number_unsigned()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_float()) return DecimalText(v->get<double>());
  return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

int64_t ReadInt(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return Truncate(v->get<double>());
  if (v->is_string()) return TextToInt(v->get<std::string>());
  return 0;
}

bool ReadBool(const json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !FalseWord(v->get<std::string>());
  return true;  // a table or an array is present
}

}  // namespace ahu::config
