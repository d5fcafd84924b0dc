#pragma once
// "host:port" addresses: where the gateway listens, the broker it is sent to. An empty
// host means every interface; an IPv6 literal must be written in square brackets
// ("[::1]:5000"), so that its colons cannot be mistaken for the port separator.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace ahu::text {

enum class AddressError {
  missingPort = 1,  // no ":" at all
  tooManyColons,    // a colon in the host part outside brackets ("::1:5000")
  missingBracket,   // "[" without its "]", the other way round, or one more inside
  invalidPort,      // port not a decimal number from 0 to 65535
};

const std::error_category& AddressCategory();
std::error_code make_error_code(AddressError e);

struct HostPort {
  std::string host;  // brackets removed; empty for every interface
  uint16_t port = 0;
};

// Splits an address text; the error names what is wrong with it.
std::error_code SplitHostPort(std::string_view address, HostPort& out);

// "host:port", an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace ahu::text

template <>
struct std::is_error_code_enum<ahu::text::AddressError> : std::true_type {};
