#pragma once
// Text from outside (an identifier, a command's parameters, a configuration key, an
// argument) as log lines and messages show it.
#include <cstddef>
#include <string>
#include <string_view>

namespace ahu::text {

// How much of an outside value a message quotes.
inline constexpr size_t kQuotedBytes = 256;

// Bytes as a log line or a message shows them: every control byte (below 0x20) and DEL
// as \xHH (upper-case digits), a backslash as \\, every other byte as it is (UTF-8
// included). No bytes can break or forge a line, and every shown form stands for one
// text only (a typed "\x0D" shows as "\\x0D", never as the byte).
std::string Displayed(std::string_view bytes);

// `text` whole when it has at most `most` bytes; else its first bytes (at most `most`,
// never ending inside a UTF-8 sequence) followed by "... (N bytes)", N the whole length:
// one bad value of a megabyte must not make a log line of a megabyte.
std::string Abridged(std::string_view text, size_t most = kQuotedBytes);

}  // namespace ahu::text
