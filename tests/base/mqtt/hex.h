#pragma once
// Bytes written as hexadecimal pairs ("10 0C 00 04"), for packets spelled out in tests.
#include <string>
#include <string_view>

namespace ahu::mqtt::test {

inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// "MQTT" as bytes, for building expected packets next to Hex().
inline std::string Text(std::string_view s) { return std::string(s); }

}  // namespace ahu::mqtt::test
