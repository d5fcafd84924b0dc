/*
 * Picks a document format from a file extension and hands a text to that format's parser. What
 * neither step recognises comes back as nullopt or a failed Parsed.
 */
#include <string>

#include "base/document/document.h"
#include "base/document/formats.h"
#include "base/text/ascii.h"

namespace ahu::document {

// Case and one leading dot don't matter: ".YML" is looked up as "yml" and gives Yaml, while ""
// gives nullopt.
std::optional<Format> FormatFromExtension(std::string_view extension) {
  if (extension.starts_with('.')) extension.remove_prefix(1);
  const std::string lower = text::LowerAscii(extension);
  if (lower == "toml") return Format::Toml;
  if (lower == "yaml" || lower == "yml") return Format::Yaml;
  if (lower == "json") return Format::Json;
  if (lower == "ini") return Format::Ini;
  if (lower == "xml") return Format::Xml;
  return std::nullopt;
}

Parsed Parse(std::string_view text, Format format) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Removed before the dispatch, so offsets that a parser reports count from after the mark.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  switch (format) {
    case Format::Toml:
      return ParseToml(text);
    case Format::Yaml:
      return ParseYaml(text);
    case Format::Json:
      return ParseJson(text);
    case Format::Ini:
      return ParseIni(text);
    case Format::Xml:
      return ParseXml(text);
  }
  return Failed("unknown format");
}

}  // namespace ahu::document
