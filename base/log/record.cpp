/*
 * Turns a level, a message, a time and a stack listing into the text of one log record.
 * FormatRecord assembles it from Timestamp, Tag and ColorCode; the time comes in from the caller,
 * and nothing here writes output.
 */
#include "base/log/record.h"

#include <fmt/format.h>

namespace ahu::log {

std::string_view Tag(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBU";
    case Level::Info:
      return "INFO";
    case Level::Notice:
      return "NOTI";
    case Level::Warning:
      return "WARN";
    case Level::Error:
      return "ERRO";
    case Level::Critical:
      return "CRIT";
  }
  // Reached only by a value that matches no enumerator, such as a bad cast.
  return "????";
}

int ColorCode(Level level) {
  switch (level) {
    case Level::Debug:
      return 33;
    case Level::Info:
      return 32;
    case Level::Notice:
      return 36;
    case Level::Warning:
      return 35;
    case Level::Error:
      return 31;
    case Level::Critical:
      return 91;
  }
  return 0;
}

std::string Timestamp(const timespec& at) {
  std::tm tm{};
  localtime_r(&at.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut, not rounded: 999,999,999
  // prints as .999, never as 1000.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, at.tv_nsec / 1000000);
}

std::string FormatRecord(std::optional<Level> level, std::string_view message, const timespec& at,
                         bool color, std::string_view stack) {
  std::string out = Timestamp(at);
  // The fixed parts take at most 27 bytes with colour and a stack, so 32 spares a regrowth.
  out.reserve(out.size() + message.size() + stack.size() + 32);
  out += ' ';
  if (level) {
    if (color) out += fmt::format("\x1b[{}m", ColorCode(*level));
    out += '[';
    out += Tag(*level);
    out += ']';
    if (color) out += "\x1b[0m";
    out += ' ';
  }
  out += message;
  if (!stack.empty()) {
    out += "\nStack:\n";
    out += stack;
  }
  out += " \n";
  return out;
}

}  // namespace ahu::log
