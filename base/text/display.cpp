#include "base/text/display.h"

namespace ahu::text {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string Displayed(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Abridged(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  size_t cut = most;
  // Back to the lead byte of the character that would be split, and before it; a run of
  // continuation bytes longer than a UTF-8 sequence is no text and is cut where it is.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 4 && IsContinuationByte(text[lead])) --lead;
  if (lead < cut && !IsContinuationByte(text[lead])) cut = lead;
  std::string out(text.substr(0, cut));
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace ahu::text
