#include <nlohmann/json.hpp>
#include <string>

#include "base/document/formats.h"

namespace ahu::document {
namespace {

// nlohmann-json ends its reason for a token it could not read with "; last read: '...'"
// and the token, which may be a whole string of the file (the product key with a stray
// line feed in it): that part is left out; the line and column stay.
std::string WithoutText(std::string reason) {
  const std::size_t quoted = reason.find("; last read: ");
  if (quoted != std::string::npos) reason.resize(quoted);
  return reason;
}

}  // namespace

Parsed ParseJson(std::string_view text) {
  // `depth` is the number of containers already open.
  auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) CheckDepth(depth + 1);
    return true;
  };
  try {
    Parsed parsed{nlohmann::json::parse(text, bounded), {}};
    // nlohmann-json takes a NUL byte for the end of the text. A JSON text holds none (in
    // a string it must be escaped), so one that is left here lies after the value.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Failed("syntax error at offset " + std::to_string(nul) +
                    ": a NUL byte after the value");
    }
    return parsed;
  } catch (const TooDeep&) {
    return Failed(kTooDeep);
  } catch (const nlohmann::json::exception& e) {
    return Failed(WithoutText(e.what()));
  }
}

}  // namespace ahu::document
