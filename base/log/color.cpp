#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/log/log.h"
#include "base/log/output.h"

namespace ahu::log {

bool ShouldColor(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal || no_color != nullptr) return false;
  return term == nullptr || std::string_view(term) != "dumb";
}

bool ColorOnStdout() {
  // Decided once: the terminal and the environment are the process's, not the record's.
  static const bool on =
      ShouldColor(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
  return on;
}

}  // namespace ahu::log
