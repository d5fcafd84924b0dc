#include "base/config/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/convert.h"

namespace ahu::config {
namespace {

using nlohmann::json;

// The configuration's own rule for an integer given as text: decimal, an optional sign,
// else a floating-point text truncated; "0x10" and "010" are not read as the record
// mapping reads them.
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
    return ahu::json::TruncateToInt64(d);
  }
  return 0;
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

// Scalars read as the record mapping reads them into its fields (base/json/convert.h);
// the rules of their own are a table's text, a table's truth and a text's integer.

std::string ReadText(const json* v) {
  if (v == nullptr) return {};
  if (v->is_structured()) return v->dump(-1, ' ', false, json::error_handler_t::replace);
  return ahu::json::ToText(*v);
}

int64_t ReadInt(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_string()) return TextToInt(v->get_ref<const std::string&>());
  return ahu::json::ToInt64(*v);
}

bool ReadBool(const json* v) {
  if (v == nullptr) return false;
  if (v->is_structured()) return true;  // a table or an array is present
  return ahu::json::ToBool(*v);
}

}  // namespace ahu::config
