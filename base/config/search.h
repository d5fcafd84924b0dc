#pragma once
// Internal to the configuration reader: where the file is looked for, under which names,
// and the not-found message. Plain functions of their inputs, so they can be tested
// without touching the process's working directory.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ahu::config {

// An empty text means "not overridden".
struct Overrides {
  std::string file;
  std::string dir;
};

struct Search {
  std::vector<std::filesystem::path> places;  // in search order, each directory once
  std::vector<std::string> names;             // candidate names, in search order
};

// The default places are `cwd`, its "config", `exeDir` and its "config"; the default
// names "config.toml", then "config" with yaml, yml, json, ini, xml.
Search BuildSearch(const Overrides& overrides, const std::filesystem::path& cwd,
                   const std::optional<std::filesystem::path>& exeDir);

// The first regular file, trying each name in every place before the next name.
std::optional<std::filesystem::path> FindFile(const Search& search);

// "config file "config.toml" not found (also tried ...) in:\n1. /a\n2. /a/config"
std::string NotFoundMessage(const Search& search);

// The directory of the running program: /proc/self/exe, else `argv0` made absolute.
std::optional<std::filesystem::path> ExecutableDir(const std::string& argv0);

}  // namespace ahu::config
