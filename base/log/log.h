#pragma once
// The gateway log: levelled records on standard output; a write(2) never splits one.
//
//   2024-05-06 07:08:09.123 [INFO] message \n
//   error and critical records add "\nStack:\n" and a numbered call stack.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ahu::log {

enum class Level { Debug, Info, Notice, Warning, Error, Critical };

// Sets the level from a "Server.RunMode" text (upper-cased, not trimmed).
// Unknown text: Error "invalid level string: <text>", and the level stays as it was.
// Until a level is set, every level is written.
ahu::Error SetLevelString(std::string_view text);
// The level a text names (the table of SetLevelString); nullopt for any other text.
std::optional<Level> ParseLevel(std::string_view text);
void SetLevel(Level level);
// Cheap (one relaxed atomic load): callers may test it before building a message.
bool Enabled(Level level);

// One levelled record (dropped when the level is not enabled).
void Write(Level level, std::string_view message);
// One record without a level tag, written at every level setting.
void WritePlain(std::string_view message);

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Noticef(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Notice)) Write(Level::Notice, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Warningf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Warning)) Write(Level::Warning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Criticalf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Critical)) Write(Level::Critical, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  WritePlain(fmt::format(f, std::forward<A>(a)...));
}

// Bytes as two upper-case hex digits each, no separators; an empty sequence is two blanks.
std::string Hex(std::span<const uint8_t> bytes);

// A text's priority in the journal, numbered as syslog(3) and sd-daemon(3) number them
// (SD_CRIT "<2>" to SD_DEBUG "<7>").
enum class Priority : uint8_t {
  Critical = 2,
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};
Priority PriorityOf(Level level);

// Standard output shared by every log and the "payload:" lines: writes `text` whole,
// in order, safe from any thread. Failures are ignored. Without the writer below, the
// calling thread writes it at once; with it, the text is copied into the writer's
// buffer, and the call waits only while that buffer is full. On the journal's stream
// (OnJournal) each line of `text` goes out with `priority` before it as "<N>", which
// journald takes off and files as the line's priority; elsewhere the bytes are `text`'s.
void WriteStdout(std::string_view text, Priority priority = Priority::Info);

// Whether `journalStream`, the JOURNAL_STREAM variable systemd sets for a service whose
// output is the journal ("<device>:<inode>", in decimal), names the file `device` and
// `inode` of a descriptor: only then is that descriptor the journal's stream, and not a
// terminal, file or pipe the service's output was sent to instead (or a child's).
bool IsJournalStream(const char* journalStream, uint64_t device, uint64_t inode);
// Whether descriptor `fd` is the journal's stream, from JOURNAL_STREAM and fstat(2).
bool FdIsJournalStream(int fd);
// Whether standard output is the journal's stream: decided at the first text written
// (or the first call), and again at each RedetectJournalStream.
bool OnJournal();
// Tests: decides again, after pointing standard output or JOURNAL_STREAM elsewhere.
void RedetectJournalStream();
// `text` with "<N>" before each of its lines (a line ends with a line feed; a last piece
// without one is a line too), appended to `out`.
void AppendPrefixedLines(std::string_view text, Priority priority, std::string& out);

struct StdoutWriterOptions {
  // The buffer between the threads that write texts and the thread that writes them
  // out: several seconds of report lines at the rate of a hundred thousand terminals.
  std::size_t bufferBytes = std::size_t{8} << 20;
  // After the first text, the writer waits this long for more before it writes them all
  // in one write(2), unless the buffer is half full or a flush waits. Each wait costs the
  // writer's thread a few system calls and a wake-up: at this length, a few each per
  // second of output, whatever the rate, against a line that shows 50 ms late.
  std::chrono::milliseconds gather{50};
};

// From now on, standard output is written by a thread of its own, so that a slow
// reader never holds up the io threads: texts stay whole and in order, and none is
// lost (a failed write drops the texts of that write). A write(2) takes whole texts
// only, several at once. Calling it again while it runs does nothing.
void StartStdoutWriter(StdoutWriterOptions options = {});
// Writes what the writer holds, then ends its thread; texts are written at once again.
void StopStdoutWriter();
// Waits until every text written before the call has been written out (returns at once
// without the writer). Call it before the process ends without unwinding (std::_Exit);
// exit() and a return from main do it by themselves. Safe from any thread.
void FlushStdout();

// Whether level tags are coloured: only on a terminal, without a NO_COLOR variable (any
// value, even empty) and with TERM other than "dumb" (an absent TERM allows colour).
// The log decides this once, at its first record, from isatty(1) and the environment.
bool ShouldColor(bool stdout_is_terminal, const char* no_color, const char* term);

// Tests: send every record to `sink` instead of standard output (nullptr restores it).
// The sink gets each record (and each WriteStdout text) whole, one call per record, under
// the output lock, by the writing thread; records sent to a sink are never coloured.
using Sink = void (*)(std::string_view text, void* context);
void SetSinkForTesting(Sink sink, void* context);

}  // namespace ahu::log
