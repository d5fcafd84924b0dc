/*
 * Decides which identifiers are allowed, from a text file of exact identifiers and prefixes that
 * is read again when it changes. Each reading parses into a new AllowList that replaces the shared
 * one whole, so a lookup sees the old list or the new one, never a mix. Load gives the first list,
 * and Watch starts the thread that calls CheckNow once a period. `checking_` guards the stamp and
 * the rereading, `mu_` the list pointer and the stop flag; where both are held, `checking_` is
 * taken first.
 */
#include "server/allow_list.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "base/log/log.h"

namespace ahu::server {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line's identifier, its escapes undone; `prefix` when it ends in a bare star.
Error DecodeLine(std::string_view line, std::string& id, bool& prefix) {
  id.clear();
  prefix = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Only an unescaped star in last place makes a prefix: "AB*" is the prefix "AB", "A*B" is
    // taken literally, and "AB\*" is the exact identifier "AB*". A lone "*" is an empty prefix and
    // matches every identifier.
    if (c == '*' && i + 1 == line.size()) {
      prefix = true;
      break;
    }
    if (c != '\\') {
      id += c;
      continue;
    }
    if (i + 1 == line.size()) return Error::New("a \\ at the end of the line");
    const char next = line[++i];
    if (next == '\\' || next == '*') {
      id += next;
    } else if (next == 'x' && i + 2 < line.size() && HexDigit(line[i + 1]) >= 0 &&
               HexDigit(line[i + 2]) >= 0) {
      // "\x41" gives 4 * 16 + 1 = 65, the letter A. Any byte can be written this way, line ends
      // included.
      id += static_cast<char>(HexDigit(line[i + 1]) * 16 + HexDigit(line[i + 2]));
      i += 2;
    } else {
      return Error::New("an escape other than \\xHH, \\\\ or \\*");
    }
  }
  return {};
}

}  // namespace

Error AllowList::Parse(std::string_view text, AllowList& out) {
  // Built apart and moved to `out` at the end, so a bad line leaves `out` as it was.
  AllowList list;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Skipped lines count too, so that the number in an error matches the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "#" starts a comment only as the first character; an identifier that begins with one is
    // written with "\x23".
    if (line.empty() || line.front() == '#') continue;
    std::string id;
    bool prefix = false;
    if (Error err = DecodeLine(line, id, prefix)) {
      return Error::Format("line {}: {}", number, err.Text());
    }
    if (prefix) {
      list.prefixes_.push_back(std::move(id));
    } else {
      list.exact_.insert(std::move(id));
    }
  }
  out = std::move(list);
  return {};
}

// One set lookup, then a walk through the prefixes in turn. An empty list allows nothing.
bool AllowList::Allows(std::string_view id) const {
  if (exact_.contains(std::string(id))) return true;
  for (const std::string& prefix : prefixes_) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

AllowListFile::AllowListFile(std::filesystem::path path, std::chrono::milliseconds period)
    : path_(std::move(path)), period_(period) {}

AllowListFile::~AllowListFile() {
  {
    // The flag is set under the lock so that the thread cannot check it, miss the change and then
    // sleep through the wake-up. The join waits for a check in progress.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<AllowListFile::Stamp> AllowListFile::StampOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The inode notices a file replaced by renaming another over it, and the change time notices an
  // edit whose modification time was set back.
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_size),
               int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
               int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Error AllowListFile::read(std::shared_ptr<const AllowList>& out) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Error::Format("Server.AllowIds: {} cannot be read", path_.string());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Error::Format("Server.AllowIds: {} cannot be read", path_.string());
  auto list = std::make_shared<AllowList>();
  if (Error err = AllowList::Parse(text, *list)) {
    return Error::Format("Server.AllowIds: {}, {}", path_.string(), err.Text());
  }
  out = std::move(list);
  return {};
}

Error AllowListFile::Load() {
  // Taken before the read, so that a write during it shows as a change at the next check.
  const auto stamp = StampOf(path_);
  std::shared_ptr<const AllowList> list;
  if (Error err = read(list)) return err;
  log::Infof("Server.AllowIds: {} allows {} identifier(s) and {} pattern(s)", path_.string(),
             list->Identifiers(), list->Patterns());
  std::lock_guard checking(checking_);
  seen_ = stamp;
  std::lock_guard lock(mu_);
  list_ = std::move(list);
  return {};
}

void AllowListFile::Watch() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // True as soon as `stopping_` is set, which ends the loop; false after a full period, which
    // runs a check.
    while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
      // CheckNow locks `mu_` itself and would deadlock if it were still held here; lookups also go
      // on while the file is read.
      lock.unlock();
      CheckNow();
      lock.lock();
    }
  });
}

void AllowListFile::CheckNow() {
  std::lock_guard checking(checking_);
  const auto stamp = StampOf(path_);
  if (stamp == seen_) return;
  // Noted before the read, so a file that fails is logged once and tried again only after it
  // changes once more.
  seen_ = stamp;
  std::shared_ptr<const AllowList> list;
  if (Error err = read(list)) {
    log::Errorf("{}; the list read before stays", err.Text());
    return;
  }
  log::Infof("Server.AllowIds: {} read again: {} identifier(s) and {} pattern(s)", path_.string(),
             list->Identifiers(), list->Patterns());
  {
    std::lock_guard lock(mu_);
    list_ = list;
  }
  // Runs with `checking_` held and `mu_` free: the callback may call Allows, but calling CheckNow
  // or Load from it would deadlock.
  if (changed_) changed_(*list);
}

bool AllowListFile::Allows(std::string_view id) const {
  std::shared_ptr<const AllowList> list;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock; the copy keeps this list alive if a new one
    // replaces it during the search. Before the first Load there is no list and nothing is
    // allowed.
    list = list_;
  }
  return list && list->Allows(id);
}

}  // namespace ahu::server
