#include "server/printable_id.h"

#include <fmt/format.h>

namespace ahu::server {

std::string PrintableId(const std::string& id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == '\\') {
      out += "\\\\";  // so that a typed "\x0D" does not read as the byte 0D
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ahu::server
