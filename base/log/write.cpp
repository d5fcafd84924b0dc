#include <ctime>
#include <string>

#include "base/log/log.h"
#include "base/log/output.h"
#include "base/log/record.h"

namespace ahu::log {
namespace {

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool Colored() { return !SinkActive() && ColorOnStdout(); }

}  // namespace

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  timespec at = Now();
  std::string stack = level >= Level::Error ? StackListing() : std::string();
  WriteStdout(FormatRecord(level, message, at, Colored(), stack), PriorityOf(level));
}

// A record without a level is written at every level setting: in the journal, a notice.
void WritePlain(std::string_view message) {
  WriteStdout(FormatRecord(std::nullopt, message, Now(), false, {}), Priority::Notice);
}

}  // namespace ahu::log
