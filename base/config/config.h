#pragma once
// The configuration file reader (process-wide). The file is found on the first lookup,
// parsed by its extension, and parsed again at the first lookup after it changed on disk.
//
// Search: working directory, its "config", the executable's directory, its "config"
// (a directory that is already in the list is searched once); "config.toml" in every
// place first, then "config.yaml", "config.yml", "config.json", "config.ini",
// "config.xml", each name in every place before the next.
//
// Overrides: the option --config-file NAME / --config-dir DIR (also --config-file=NAME),
// or the environment variables AHU_CONFIG_FILE and AHU_CONFIG_DIR. A file name replaces
// the list of candidate names (its extension picks the parser; an absolute path is used
// as it is); a directory replaces the list of places and is then the only place searched.
// The command line wins over the environment.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ahu::config {

// Reads the overriding options from the command line and the environment.
void Init(int argc, char** argv);

// Dotted lookups, exact letter case. Absent keys read "", 0 and false.
//   text:    a string as it is; a number as its decimal text (2.5 -> "2.5", no exponent);
//            a boolean "true"/"false"; a table or array as its compact JSON text.
//   integer: a number (a fraction is truncated toward zero, out-of-range values are
//            clamped); a string parsed as a decimal integer, else as a floating-point
//            number truncated, else 0; true 1, false 0.
//   boolean: false for "", "0", "no", "off", "false" (any letter case) and the number
//            0; true for every other present value.
// When no file is found, one error record lists the places searched; when the file
// cannot be parsed, one critical record names it and the parser's reason; lookups then
// read as absent until the file appears or changes.
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);

enum class Format { Toml, Yaml, Json, Ini, Xml };
// "toml", "yaml"/"yml", "json", "ini", "xml" in any letter case, with or without the dot.
std::optional<Format> FormatFromExtension(std::string_view extension);

// Parses a document into a JSON tree (tables/sections/elements as objects). On failure
// the value is null and `error` holds the parser's reason (never empty on failure; an
// empty `error` means success, even when the document is empty and its value null). Used by the
// reader and by the record mapping, which reads strings as documents. A UTF-8 byte-order mark at
// the start is skipped. Documents also come from the network, so what one may cost is bounded:
// nesting deeper than 256 levels fails in every format, and so does a YAML text above 64 KiB or one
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
Parsed ParseDocument(std::string_view text, Format format);

// Tests: forget the loaded file and the overrides, as if the process had just started.
void ResetForTesting();
// Tests: use `dir` as the executable's directory (empty: the real one again).
void SetExecutableDirForTesting(std::string dir);

}  // namespace ahu::config
