#pragma once
// Internal to the document readers: one parser per format, each turning a document
// (byte-order mark already removed) into the common JSON tree, and the limits they share.
#include <cstddef>
#include <string_view>

#include "base/document/document.h"

namespace ahu::document {

Parsed ParseToml(std::string_view text);
Parsed ParseYaml(std::string_view text);
Parsed ParseJson(std::string_view text);
Parsed ParseIni(std::string_view text);
Parsed ParseXml(std::string_view text);

inline Parsed Failed(std::string reason) { return Parsed{nullptr, std::move(reason)}; }

// Documents also arrive from the network (strings read as documents), so the parsers
// and their recursive conversions are bounded: deeper nesting fails instead of
// exhausting the stack. A depth counts tables, arrays and objects, the root as one.
inline constexpr int kMaxDepth = 256;
inline const char* const kTooDeep = "nesting deeper than 256 levels";
struct TooDeep {};
inline void CheckDepth(int depth) {
  if (depth > kMaxDepth) throw TooDeep{};
}

// yaml-cpp holds the tokens of a whole flow collection before it reports any of them
// (about 140 bytes for each byte of "[a,a,...]") and reads about 2 MB/s, so YAML
// documents are limited in size: ample for a configuration file or a command.
inline constexpr size_t kMaxYamlBytes = 64 * 1024;
inline const char* const kYamlTooLarge = "YAML document larger than 65536 bytes";

// What the YAML tree may cost, in values and bytes of text, aliases expanded: a
// document without aliases costs at most about twice its size.
inline size_t YamlBudget(size_t textSize) { return 8 * textSize + 65536; }

}  // namespace ahu::document
