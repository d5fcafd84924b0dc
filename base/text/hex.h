#pragma once
// Hexadecimal text: two digits per byte, high nibble first, no separators.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ahu::text {

enum class HexCase { Lower, Upper };

// `bytes` (any bytes, not only text) as hexadecimal digits of the given case.
std::string EncodeHex(std::string_view bytes, HexCase digits = HexCase::Lower);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct DecodedHex {
  std::string bytes;  // empty unless the whole text decoded
  // The first character that is no hexadecimal digit; set only on that fault.
  std::optional<unsigned char> invalid;
  // Digits left over: the text has an odd length (and no invalid character).
  bool oddLength = false;
  bool ok() const { return !invalid && !oddLength; }
};

// Hexadecimal text of either case to bytes. A bad character is reported before an odd
// length, since it comes earlier in the text (or is the odd digit itself).
DecodedHex DecodeHex(std::string_view text);

}  // namespace ahu::text
