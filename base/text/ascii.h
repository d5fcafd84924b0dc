#pragma once
// ASCII case folding, the same whatever the locale: only A-Z and a-z change; every other
// byte, UTF-8 sequences included, stays as it is.
#include <string>
#include <string_view>

namespace ahu::text {

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);

// Equal once both are folded to lower case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace ahu::text
