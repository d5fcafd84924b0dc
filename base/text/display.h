#pragma once
// Text from outside (a command's parameters, a payload) as messages show it.
#include <cstddef>
#include <string>
#include <string_view>

namespace ahu::text {

// How much of an outside value a message quotes.
inline constexpr size_t kQuotedBytes = 256;

// `text` whole when it has at most `most` bytes; else its first bytes (at most `most`,
// never ending inside a UTF-8 sequence) followed by "... (N bytes)", N the whole length:
// one bad value of a megabyte must not make a log line of a megabyte.
std::string Abridged(std::string_view text, size_t most = kQuotedBytes);

}  // namespace ahu::text
