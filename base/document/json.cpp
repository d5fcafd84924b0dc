#include <nlohmann/json.hpp>

#include "base/document/formats.h"

namespace ahu::document {

Parsed ParseJson(std::string_view text) {
  // `depth` is the number of containers already open.
  auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) CheckDepth(depth + 1);
    return true;
  };
  try {
    return Parsed{nlohmann::json::parse(text, bounded), {}};
  } catch (const TooDeep&) {
    return Failed(kTooDeep);
  } catch (const nlohmann::json::exception& e) {
    return Failed(e.what());
  }
}

}  // namespace ahu::document
