#include <nlohmann/json.hpp>

#include "base/document/formats.h"

namespace ahu::document {

Parsed ParseJson(std::string_view text) {
  auto bounded = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    CheckDepth(depth);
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
