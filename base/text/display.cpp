#include "base/text/display.h"

namespace ahu::text {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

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
