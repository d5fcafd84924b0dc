#include "base/log/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log/log.h"

namespace ahu::log {

void ExitWithError(std::string_view text) {
  FlushStdout();
  std::string line;
  // Standard error is often the journal's stream too (a unit's default): an error there.
  if (FdIsJournalStream(STDERR_FILENO)) {
    AppendPrefixedLines(text, Priority::Error, line);
  } else {
    line = text;
  }
  line += '\n';
  // One write(2), unbuffered: nothing of stdio is flushed by std::_Exit.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(2);
}

}  // namespace ahu::log
