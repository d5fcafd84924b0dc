#pragma once
// Building one log record's text; kept apart from the output so that it can be tested
// without a clock, a terminal or a real call stack.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace ahu::log {

// "DEBU", "INFO", "NOTI", "WARN", "ERRO", "CRIT".
std::string_view Tag(Level level);
// The SGR colour of a level's tag (DEBU 33 ... CRIT 91).
int ColorCode(Level level);
// Local time "YYYY-MM-DD HH:MM:SS.mmm".
std::string Timestamp(const timespec& at);

// One whole record:
//   "<timestamp> [TAG] <message> \n"                  levelled
//   "<timestamp> <message> \n"                        without a level
//   "<timestamp> [TAG] <message>\nStack:\n1. f\n2. g \n"   with a stack listing
// A stack listing goes between the message and the record's closing " \n", so every
// record, with or without a stack, ends in the same blank and line feed.
// `stack` is the listing's lines joined by "\n" (no trailing line feed), or empty.
// With `color`, the bracketed tag is wrapped in ESC[<n>m ... ESC[0m; the brackets stay
// inside the colour so that "[ERRO]" can still be searched for in coloured output.
std::string FormatRecord(std::optional<Level> level, std::string_view message, const timespec& at,
                         bool color, std::string_view stack);

// The call stack of the caller, one "N. function" line per frame, numbered from 1;
// frames of the log itself are left out.
std::string StackListing();

}  // namespace ahu::log
