#pragma once
// Documents: text in one of the formats the gateway reads (TOML, YAML, JSON, INI, XML)
// turned into a JSON tree. Used by the configuration reader for its file and by the
// record mapping, which reads strings from the network as documents.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ahu::document {

enum class Format { Toml, Yaml, Json, Ini, Xml };
// "toml", "yaml"/"yml", "json", "ini", "xml" in any letter case, with or without the dot.
std::optional<Format> FormatFromExtension(std::string_view extension);

// Parses a document into a JSON tree (tables/sections/elements as objects). On failure
// the value is null and `error` holds the parser's reason (never empty on failure; an
// empty `error` means success, even when the document is empty and its value null). A
// UTF-8 byte-order mark at the start is skipped.
//
// The reason says what is wrong and where (line and column, or offset), and never
// quotes the document's own text where the parser would: the configuration file holds
// the product key, and the reason is logged. So nlohmann-json's "last read: '...'", a
// TOML token that is no value, and the escape that YAML did not know are left out.
//
// Documents also come from the network, so what one may cost is bounded: more than 256
// levels of tables, arrays and objects (the root counting as one) fail in every format
// with "nesting deeper than 256 levels", and so does a YAML text above 64 KiB or one
// whose aliases, each expanded where it stands, would cost more than 8 values (or bytes
// of text) for each byte of the document, plus 65536.
//   TOML: tables, arrays and values as they are; dates and times as their TOML text.
//   YAML: mappings and sequences; plain scalars typed by the YAML 1.2 core schema
//         (null, true/false, integers, floats), quoted scalars always text; a key that
//         is a collection reads as its YAML text (an alias of one as its JSON text).
//   JSON: as it is.
//   INI:  each section a table, keys before any section at the top; values are text.
//   XML:  the root element's children become keys; an element with child elements is a
//         table, other elements are their text (trimmed); repeated names form an array.
//         Attributes are not read.
struct Parsed {
  nlohmann::json value;
  std::string error;
};
Parsed Parse(std::string_view text, Format format);

}  // namespace ahu::document
