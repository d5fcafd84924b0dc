#include <string>

#include "base/log/log.h"

namespace ahu::log {

std::string Hex(std::span<const uint8_t> bytes) {
  // Two blanks keep an empty dump visible where a frame would stand in a log line.
  if (bytes.empty()) return "  ";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace ahu::log
