/*
 * Works out where the configuration file may be and picks the first match. BuildSearch turns the
 * overrides and base directories into ordered places and names without looking for the file
 * itself; FindFile then tests the combinations, and NotFoundMessage describes the same Search when
 * none matched. ExecutableDir supplies the optional program directory that BuildSearch takes.
 */
#include "base/config/search.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace ahu::config {
namespace fs = std::filesystem;
namespace {

// Directories are compared by their canonical form (symbolic links and ".." resolved as
// far as the path exists), so one directory reached two ways is searched once.
void AddPlace(std::vector<fs::path>& places, std::vector<fs::path>& seen, const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) canonical = dir.lexically_normal();
  for (const auto& s : seen) {
    if (s == canonical) return;
  }
  seen.push_back(canonical);
  // The resolved form serves only the comparison; the place keeps the path as it was given, so
  // messages show the spelling the user knows.
  places.push_back(dir.lexically_normal());
}

bool IsRegularFile(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory named
  // "config.toml" is passed over.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Search BuildSearch(const Overrides& overrides, const fs::path& cwd,
                   const std::optional<fs::path>& exeDir) {
  Search search;
  std::vector<fs::path> seen;
  fs::path file(overrides.file);
  if (file.is_absolute()) {
    // An absolute name needs no places; its own directory is the one reported.
    AddPlace(search.places, seen, file.parent_path());
    search.names = {file.filename().string()};
    return search;
  }
  if (!overrides.dir.empty()) {
    // Joining with an absolute directory yields that directory alone; a relative one is taken from
    // cwd.
    AddPlace(search.places, seen, cwd / overrides.dir);
  } else {
    AddPlace(search.places, seen, cwd);
    AddPlace(search.places, seen, cwd / "config");
    if (exeDir) {
      AddPlace(search.places, seen, *exeDir);
      AddPlace(search.places, seen, *exeDir / "config");
    }
  }
  if (!overrides.file.empty()) {
    search.names = {overrides.file};
  } else {
    search.names = {"config.toml", "config.yaml", "config.yml",
                    "config.json", "config.ini",  "config.xml"};
  }
  return search;
}

std::optional<fs::path> FindFile(const Search& search) {
  for (const auto& name : search.names) {
    for (const auto& place : search.places) {
      fs::path candidate = place / name;
      if (IsRegularFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string NotFoundMessage(const Search& search) {
  // Needs at least one name, which BuildSearch provides on each path; at() throws on an empty
  // list.
  std::string out = fmt::format("config file \"{}\" not found", search.names.at(0));
  if (search.names.size() > 1) {
    out += " (also tried";
    for (size_t i = 1; i < search.names.size(); ++i) {
      out += fmt::format("{} \"{}\"", i == 1 ? "" : ",", search.names[i]);
    }
    out += ")";
  }
  out += " in:";
  for (size_t i = 0; i < search.places.size(); ++i) {
    out += fmt::format("\n{}. {}", i + 1, search.places[i].string());
  }
  return out;
}

std::optional<fs::path> ExecutableDir(const std::string& argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) return exe.parent_path();
  if (argv0.empty()) return std::nullopt;
  // A relative argv0 is resolved against the working directory at the time of the call.
  fs::path made = fs::absolute(argv0, ec);
  if (ec) return std::nullopt;
  return made.lexically_normal().parent_path();
}

}  // namespace ahu::config
