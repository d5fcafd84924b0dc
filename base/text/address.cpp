/*
 * Splits and joins "host:port" texts, and gives the address errors a category so that an
 * AddressError turns into a std::error_code with a readable message. SplitHostPort cuts at the
 * last colon, then checks the host's brackets and lastly the port; the first fault found decides
 * the error.
 */
#include "base/text/address.h"

#include <charconv>

namespace ahu::text {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "tcp.address"; }
  std::string message(int code) const override {
    switch (static_cast<AddressError>(code)) {
      case AddressError::missingPort:
        return "missing port in address";
      case AddressError::tooManyColons:
        return "too many colons in address";
      case AddressError::missingBracket:
        return "missing bracket in address";
      case AddressError::invalidPort:
        return "invalid port in address";
    }
    return "invalid address";
  }
};

}  // namespace

const std::error_category& AddressCategory() {
  // One shared instance, since error codes compare their categories by address.
  static const Category category;
  return category;
}

std::error_code make_error_code(AddressError e) { return {static_cast<int>(e), AddressCategory()}; }

std::error_code SplitHostPort(std::string_view address, HostPort& out) {
  // "[::1]:5000" is cut into "[::1]" and "5000"; "::1:5000" leaves the host "::1", refused below
  // for its bare colons.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError::missingPort;
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);

  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here, so at least two characters remain when both brackets are cut off.
    if (host.back() != ']') return AddressError::missingBracket;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return AddressError::missingBracket;
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return AddressError::missingBracket;
  } else if (host.find(':') != std::string_view::npos) {
    return AddressError::tooManyColons;
  }

  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check alone.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return AddressError::invalidPort;
  }
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return {};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string text;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace ahu::text
