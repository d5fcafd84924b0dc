/*
 * Turns a text list of IP addresses and prefix ranges into 16-byte patterns and tests single
 * addresses against them. Parsing and lookup both read text through ReadAddress, so an IPv4-mapped
 * address takes its IPv4 form on both sides before anything is compared. Parse fills a local list
 * and replaces the caller's only once every entry has passed, so an error leaves that one
 * untouched.
 */
#include "base/tcp/address_ranges.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace ahu::tcp {
namespace {

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// An address as text: IPv4 in dotted decimal, IPv6 as inet_pton reads it, in brackets
// or not; an IPv4-mapped IPv6 address becomes its IPv4 address.
std::optional<Address> ReadAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a view into a longer list is not.
  const std::string copy(text);
  Address a;
  if (::inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
  const bool mapped =
      std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
  if (mapped) {
    std::copy_n(a.bytes.begin() + 12, 4, a.bytes.begin());
    // The unused tail must be zero, because Parse compares all 16 bytes with their masked copy.
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    return a;
  }
  a.v6 = true;
  return a;
}

// Whether the first `bits` bits of `a` and `b` are the same.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) {
    return false;
  }
  const int rest = bits % 8;
  // At 128 bits `whole` is 16, one past the last byte, so this return also keeps the indexing
  // below in range.
  if (rest == 0) return true;
  // For a /12, `rest` is 4 and the mask 0xF0: one whole byte and the top half of the second must
  // match.
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string Text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), text, sizeof text);
  return text;
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string AddressRanges::Parse(std::string_view text, AddressRanges& out) {
  AddressRanges list;
  while (!text.empty()) {
    if (IsSeparator(text.front())) {
      text.remove_prefix(1);
      continue;
    }
    const auto end = std::find_if(text.begin(), text.end(), IsSeparator);
    const std::string_view entry(text.data(), static_cast<std::size_t>(end - text.begin()));
    text.remove_prefix(entry.size());

    const std::size_t slash = entry.find('/');
    const auto address = ReadAddress(entry.substr(0, slash));
    if (!address) return fmt::format("{} is not an IP address or a range", entry);
    Range range{address->v6, address->bytes, address->v6 ? 128 : 32};
    if (slash != std::string_view::npos) {
      // The length as written: of 128 bits for any IPv6 text, a mapped one included.
      const bool written6 = entry.substr(0, slash).find(':') != std::string_view::npos;
      const int most = written6 ? 128 : 32;
      const std::string_view digits = entry.substr(slash + 1);
      int bits = -1;
      const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      // from_chars accepts a minus sign and stops quietly at the first non-digit, so "-1" and "8x"
      // are caught here; "08" fails for its leading zero.
      if (digits.empty() || ec != std::errc() || at != digits.data() + digits.size() || bits < 0 ||
          bits > most || (digits.size() > 1 && digits[0] == '0')) {
        return fmt::format("{}: the prefix length must be 0 to {}", entry, most);
      }
      // An IPv4-mapped range names the same addresses as the IPv4 range.
      if (!range.v6 && written6) {
        if (bits < 96) return fmt::format("{}: an IPv4-mapped range needs /96 or more", entry);
        bits -= 96;
      }
      std::array<uint8_t, 16> masked = range.bytes;
      for (int bit = bits; bit < 128; ++bit) {
        masked[static_cast<std::size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
      }
      if (masked != range.bytes) {
        return fmt::format("{} has bits set beyond its prefix: the range is {}/{}", entry,
                           Text({range.v6, masked}), bits);
      }
      range.bits = bits;
    }
    list.ranges_.push_back(range);
  }
  out = std::move(list);
  return {};
}

bool AddressRanges::Contains(std::string_view host) const {
  host = host.substr(0, host.find('%'));
  const auto address = ReadAddress(host);
  if (!address) return false;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    return r.v6 == address->v6 && SamePrefix(r.bytes, address->bytes, r.bits);
  });
}

}  // namespace ahu::tcp
