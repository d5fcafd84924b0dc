#pragma once
// The identifiers of the units a site expects (Server.AllowIds): a registration whose
// identifier the list does not allow is refused.
//
// The file: one identifier per line, its exact bytes, as the gateway's log prints them
// (PrintableId): a byte may be written \xHH (two hexadecimal digits), a backslash is
// written \\. A line that ends in a * allows every identifier that begins with what comes
// before it (a lone * allows all); a star anywhere else is itself, and one that ends an
// identifier is written \* (or \x2A). Lines end at a
// line feed; a carriage return just before it belongs to the line end. Empty lines and
// lines that begin with # are skipped (an identifier that begins with # is written
// \x23...). Blanks are bytes of the identifier like any other.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error/error.h"

namespace ahu::server {

class AllowList {
 public:
  // The list a file's text gives, or the error of its first bad line ("line 3: ...").
  static Error Parse(std::string_view text, AllowList& out);

  bool Allows(std::string_view id) const;
  std::size_t Identifiers() const { return exact_.size(); }
  std::size_t Patterns() const { return prefixes_.size(); }

 private:
  std::unordered_set<std::string> exact_;
  std::vector<std::string> prefixes_;
};

// The file behind Server.AllowIds, read again when it changes: a thread of its own looks
// at it (its inode, size and time of change) every `period`, off the io threads.
class AllowListFile {
 public:
  using Changed = std::function<void(const AllowList&)>;

  AllowListFile(std::filesystem::path path, std::chrono::milliseconds period);
  ~AllowListFile();  // stops the thread
  AllowListFile(const AllowListFile&) = delete;
  AllowListFile& operator=(const AllowListFile&) = delete;

  // Reads the file, before Watch: an error when it cannot be read or is not a list.
  Error Load();
  // What runs after every reload that took a new list (on the thread that read it). Set
  // before Watch.
  void OnChange(Changed changed) { changed_ = std::move(changed); }
  // Starts the thread that calls CheckNow every period.
  void Watch();
  // Reads the file again if it changed. A file that cannot be read, or is no list, leaves
  // the list as it was and is logged once. Any thread, one at a time.
  void CheckNow();

  // Whether the list now allows `id`; any thread.
  bool Allows(std::string_view id) const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Stamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> StampOf(const std::filesystem::path& path);
  Error read(std::shared_ptr<const AllowList>& out) const;

  std::filesystem::path path_;
  std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::shared_ptr<const AllowList> list_;
  std::mutex checking_;        // one CheckNow at a time
  std::optional<Stamp> seen_;  // of the file last read or found unusable (under checking_)
  Changed changed_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ahu::server
