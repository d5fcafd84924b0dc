/*
 * Turns TOML text into the common JSON tree. toml++ first parses the whole text into its own
 * nodes, then a recursive walk rebuilds them as JSON, so a syntax error gives no partial tree,
 * only a reason with its line and column.
 */
#include <toml++/toml.h>

#include <sstream>
#include <string>

#include "base/config/parsers.h"

namespace ahu::config {
namespace {

using nlohmann::json;

// JSON has no date type, so dates and times are written through the stream operator of toml++ and
// kept as strings: the bare value 2024-05-01 becomes "2024-05-01".
template <class T>
std::string TomlText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

json Convert(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = Convert(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& value : *array) out.push_back(Convert(value));
    return out;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  if (const auto* v = node.as_date()) return TomlText(v->get());
  if (const auto* v = node.as_time()) return TomlText(v->get());
  if (const auto* v = node.as_date_time()) return TomlText(v->get());
  return nullptr;
}

}  // namespace

Parsed ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return Parsed{Convert(table), {}};
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Failed(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                  std::to_string(at.column) + ")");
  }
}

}  // namespace ahu::config
