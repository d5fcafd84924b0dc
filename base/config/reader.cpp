// The process-wide reader: finds the file at the first lookup, keeps its parsed tree,
// and parses again when a lookup finds the file changed on disk. One lock serialises
// loading and lookups, so callers on any thread see one consistent tree.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/config/config.h"
#include "base/config/search.h"
#include "base/config/values.h"
#include "base/document/document.h"
#include "base/log/log.h"

namespace ahu::config {
namespace fs = std::filesystem;
namespace {

// What identifies one version of the file on disk.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<Stamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

struct State {
  std::mutex mu;
  Overrides commandLine;
  std::string argv0;
  std::string exeDirForTesting;

  std::optional<fs::path> file;  // the file in use, once found
  Stamp stamp;
  nlohmann::json tree;           // null while nothing usable is loaded
  bool reportedMissing = false;  // the not-found record is written once per absence
};

State& state() {
  static State s;
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Overrides Effective(const State& s) {
  Overrides o = s.commandLine;
  if (o.file.empty()) o.file = Env("AHU_CONFIG_FILE");
  if (o.dir.empty()) o.dir = Env("AHU_CONFIG_DIR");
  return o;
}

std::optional<fs::path> ExeDir(const State& s) {
  if (!s.exeDirForTesting.empty()) return fs::path(s.exeDirForTesting);
  return ExecutableDir(s.argv0);
}

// Reads and parses the file; on failure one critical record and an empty tree.
void Load(State& s, const fs::path& path) {
  s.tree = nullptr;
  auto format = document::FormatFromExtension(path.extension().string());
  if (!format) {
    log::Criticalf("cannot parse config file \"{}\": unknown format (extension \"{}\")",
                   path.string(), path.extension().string());
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    log::Criticalf("cannot read config file \"{}\": {}", path.string(), std::strerror(errno));
    return;
  }
  document::Parsed parsed = document::Parse(text.str(), *format);
  if (!parsed.error.empty()) {
    log::Criticalf("cannot parse config file \"{}\": {}", path.string(), parsed.error);
    return;
  }
  s.tree = std::move(parsed.value);
}

void Locate(State& s) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  Search search = BuildSearch(Effective(s), cwd, ExeDir(s));
  s.file = FindFile(search);
  if (!s.file) {
    if (!s.reportedMissing) log::Errorf("{}", NotFoundMessage(search));
    s.reportedMissing = true;
    return;
  }
  s.reportedMissing = false;
  // The stamp is taken before reading: a change during the read shows at the next lookup.
  s.stamp = StampOf(*s.file).value_or(Stamp{});
  Load(s, *s.file);
}

// Keeps the tree in step with the disk. A file that disappears is searched for anew
// (another candidate may take its place); while none exists, lookups read as absent.
void Refresh(State& s) {
  if (s.file) {
    auto now = StampOf(*s.file);
    if (now && *now == s.stamp) return;
    if (now) {
      s.stamp = *now;
      Load(s, *s.file);
      return;
    }
    s.file.reset();
    s.tree = nullptr;
  }
  Locate(s);
}

template <class Read>
auto Lookup(std::string_view key, Read read) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Refresh(s);
  return read(config::Find(s.tree, key));
}

// "--name VALUE" or "--name=VALUE"; advances `i` past a separate value.
bool Option(std::string_view name, int argc, char** argv, int& i, std::string& out) {
  std::string_view arg = argv[i];
  if (arg == name) {
    if (i + 1 < argc) out = argv[++i];
    return true;
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    out = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

}  // namespace

void Init(int argc, char** argv) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.commandLine = {};
  s.argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (Option("--config-file", argc, argv, i, s.commandLine.file)) continue;
    Option("--config-dir", argc, argv, i, s.commandLine.dir);
  }
  // New overrides may name another file: search again at the next lookup.
  s.file.reset();
  s.tree = nullptr;
  s.reportedMissing = false;
}

std::string GetString(std::string_view key) { return Lookup(key, ReadText); }
int64_t GetInt(std::string_view key) { return Lookup(key, ReadInt); }
bool GetBool(std::string_view key) { return Lookup(key, ReadBool); }
bool GetBool(std::string_view key, bool whenAbsent) {
  return Lookup(key, [whenAbsent](const nlohmann::json* value) {
    return value == nullptr || value->is_null() ? whenAbsent : ReadBool(value);
  });
}

Current Loaded() {
  State& s = state();
  std::lock_guard lock(s.mu);
  Refresh(s);
  return Current{s.file, s.tree};
}

void ResetForTesting() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.commandLine = {};
  s.argv0.clear();
  s.exeDirForTesting.clear();
  s.file.reset();
  s.stamp = {};
  s.tree = nullptr;
  s.reportedMissing = false;
}

void SetExecutableDirForTesting(std::string dir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.exeDirForTesting = std::move(dir);
  s.file.reset();
  s.tree = nullptr;
  s.reportedMissing = false;
}

}  // namespace ahu::config
