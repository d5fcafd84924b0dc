#include "base/text/hex.h"

#include <string>

#include "base/log/log.h"

namespace ahu::log {

std::string Hex(std::span<const uint8_t> bytes) {
  // Two blanks keep an empty dump visible where a frame would stand in a log line.
  if (bytes.empty()) return "  ";
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text::EncodeHex(raw, text::HexCase::Upper);
}

}  // namespace ahu::log
