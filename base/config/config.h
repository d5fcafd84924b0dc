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
// the list of candidate names; a directory replaces the list of places.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ahu::config {

// Reads the overriding options from the command line and the environment.
void Init(int argc, char** argv);

// Dotted lookups, exact letter case. Absent keys read "", 0 and false.
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);

enum class Format { Toml, Yaml, Json, Ini, Xml };
std::optional<Format> FormatFromExtension(std::string_view extension);  // "toml", "yml", ...

// Parses a document into a JSON tree (tables/sections/elements as objects). On failure
// the value is null and `error` holds the parser's reason. Used by the reader and by
// the record mapping, which reads strings as documents.
struct Parsed {
  nlohmann::json value;
  std::string error;
};
Parsed ParseDocument(std::string_view text, Format format);

// Tests: forget the loaded file and the overrides, as if the process had just started.
void ResetForTesting();

}  // namespace ahu::config
