// The journal's stream: when systemd connects a service's standard output to journald,
// it sets JOURNAL_STREAM to the device and inode of that stream, so that the service can
// tell it from a terminal, file or pipe and mark each line's priority with a "<N>"
// prefix (sd-daemon(3), systemd.exec(5)).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/log/log.h"

namespace ahu::log {
namespace {

// -1: not decided yet; 0 or 1 once it is. Deciding twice at once gives the same answer.
std::atomic<int> onJournal{-1};

bool ReadNumber(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

Priority PriorityOf(Level level) {
  switch (level) {
    case Level::Debug:
      return Priority::Debug;
    case Level::Info:
      return Priority::Info;
    case Level::Notice:
      return Priority::Notice;
    case Level::Warning:
      return Priority::Warning;
    case Level::Error:
      return Priority::Error;
    case Level::Critical:
      return Priority::Critical;
  }
  return Priority::Info;
}

bool IsJournalStream(const char* journalStream, uint64_t device, uint64_t inode) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t namedDevice = 0, namedInode = 0;
  return ReadNumber(text.substr(0, colon), namedDevice) &&
         ReadNumber(text.substr(colon + 1), namedInode) && namedDevice == device &&
         namedInode == inode;
}

bool FdIsJournalStream(int fd) {
  const char* variable = std::getenv("JOURNAL_STREAM");
  if (variable == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return IsJournalStream(variable, static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino));
}

bool OnJournal() {
  int state = onJournal.load(std::memory_order_relaxed);
  if (state < 0) {
    state = FdIsJournalStream(STDOUT_FILENO) ? 1 : 0;
    onJournal.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

void RedetectJournalStream() { onJournal.store(-1, std::memory_order_relaxed); }

void AppendPrefixedLines(std::string_view text, Priority priority, std::string& out) {
  const char prefix[3] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
}

}  // namespace ahu::log
