#pragma once
// Internal to the configuration reader: one parser per format, each turning a document
// (byte-order mark already removed) into the common JSON tree.
#include <string_view>

#include "base/config/config.h"

namespace ahu::config {

Parsed ParseToml(std::string_view text);
Parsed ParseYaml(std::string_view text);
Parsed ParseJson(std::string_view text);
Parsed ParseIni(std::string_view text);
Parsed ParseXml(std::string_view text);

inline Parsed Failed(std::string reason) { return Parsed{nullptr, std::move(reason)}; }

// Documents also arrive from the network (strings read as documents), so the recursive
// conversions are bounded: deeper nesting fails instead of exhausting the stack.
inline constexpr int kMaxDepth = 256;
inline const char* const kTooDeep = "nesting deeper than 256 levels";
struct TooDeep {};
inline void CheckDepth(int depth) {
  if (depth > kMaxDepth) throw TooDeep{};
}

}  // namespace ahu::config
