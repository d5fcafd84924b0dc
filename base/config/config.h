#pragma once
// The configuration file reader (process-wide). The file is found on the first lookup,
// parsed as a document of the format its extension names (base/document/document.h),
// and parsed again at the first lookup after it changed on disk.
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
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ahu::config {

// Reads the overriding options from the command line and the environment.
void Init(int argc, char** argv);

// Dotted lookups, exact letter case. Absent keys read "", 0 and false.
//   text:    a string as it is; a number as its decimal text (2.5 -> "2.5", no exponent;
//            "NaN", "+Inf", "-Inf"); a boolean "true"/"false"; a table or array as its
//            compact JSON text.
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
// A boolean whose absence (or a null value) reads `whenAbsent`, for a switch that is on
// unless turned off.
bool GetBool(std::string_view key, bool whenAbsent);

// What the lookups read at this moment: the file in use (found, or parsed again, as a
// lookup would) and its parsed tree, null when no file was found or it could not be
// parsed. For checking a configuration; lookups need none of it.
struct Current {
  std::optional<std::filesystem::path> file;
  nlohmann::json tree;
};
Current Loaded();

// Tests: forget the loaded file and the overrides, as if the process had just started.
void ResetForTesting();
// Tests: use `dir` as the executable's directory (empty: the real one again).
void SetExecutableDirForTesting(std::string dir);

}  // namespace ahu::config
