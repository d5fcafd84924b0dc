/*
 * Turns bytes into hexadecimal digits and back; decoding works in pairs, stops at the first fault
 * and then drops the bytes already decoded.
 */
#include "base/text/hex.h"

namespace ahu::text {

std::string EncodeHex(std::string_view bytes, HexCase digits) {
  const char* table = digits == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte above 0x7f cannot give a negative index: 0xE9 gives 14 and 9, "e9".
  for (unsigned char b : bytes) {
    out.push_back(table[b >> 4]);
    out.push_back(table[b & 0x0f]);
  }
  return out;
}

DecodedHex DecodeHex(std::string_view text) {
  DecodedHex out;
  out.bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) {
      out.invalid = static_cast<unsigned char>(text[i]);
      break;
    }
    // Tested after the digit itself: "123" is odd, "12g" invalid.
    if (i + 1 == text.size()) {
      out.oddLength = true;
      break;
    }
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) {
      out.invalid = static_cast<unsigned char>(text[i + 1]);
      break;
    }
    out.bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (!out.ok()) out.bytes.clear();
  return out;
}

}  // namespace ahu::text
