#pragma once
// Percent-encoding (RFC 3986) of arbitrary bytes, for identifiers in URLs: every byte but
// the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hexadecimal digits, so
// that any byte string, whether UTF-8 or not, has one text form that decodes to it again.
#include <optional>
#include <string>
#include <string_view>

namespace ahu::text {

std::string PercentEncode(std::string_view bytes);

// The bytes that `text` encodes; none when a "%" is not followed by two hexadecimal
// digits. With `plusIsSpace` (a query's values, as HTML forms write them) "+" is a blank.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace ahu::text
