#pragma once
// A list of IP addresses and CIDR ranges ("192.0.2.10", "10.0.0.0/8", "2001:db8::/32",
// "[::1]"), such as the balancers whose PROXY protocol headers are believed
// (Server.ProxyFrom), and the test of an address against it. Plain text in, no I/O.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ahu::tcp {

class AddressRanges {
 public:
  // The entries of `text`, separated by commas, blanks or both; an empty text is an
  // empty list. An entry is an IPv4 or IPv6 address (IPv6 optionally in brackets), with
  // "/N" for a range of N leading bits (0 to 32, or 0 to 128); the bits after them must
  // be 0, so that "10.0.0.5/8" is an error rather than the whole of 10.0.0.0/8 trusted
  // by a slip. Host names are not taken. An IPv4-mapped IPv6 entry (::ffff:a.b.c.d) is
  // its IPv4 address. Returns an empty text, or what is wrong with the first bad entry.
  static std::string Parse(std::string_view text, AddressRanges& out);

  // Whether `host`, an address as text (IPv6 with or without brackets, a zone after
  // "%" ignored), lies in one of the entries; an IPv4-mapped IPv6 address is compared as
  // its IPv4 address. False for anything that is no address.
  bool Contains(std::string_view host) const;

  bool Empty() const { return ranges_.empty(); }
  std::size_t Size() const { return ranges_.size(); }

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first 4
    int bits = 0;                     // leading bits that must match
  };
  std::vector<Range> ranges_;
};

}  // namespace ahu::tcp
