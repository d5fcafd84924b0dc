/*
 * Prints text and its newline to stdout.
 */
#include "console.h"

#include <cstdio>
#include <mutex>

namespace ahu::unitsim {

void WriteLine(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Written by length, since a string_view need not be null-terminated.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ahu::unitsim
