/*
 * Recognises a PROXY protocol header, text v1 or binary v2, at the start of a byte span and turns
 * it into addresses, or writes such an address as text. The parse keeps no state: after needMore
 * it is run again on a longer span that still begins at the header's first byte. The opening bytes
 * choose the version's parser, which refuses bad input as soon as it shows, even in an incomplete
 * header. A finished parse reports how many bytes the header took, and may carry no addresses.
 */
#include "base/tcp/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text/address.h"

namespace ahu::tcp {
namespace {

using State = ProxyParse::State;

constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

// `why` is a view that outlives this call, so it must be given a string literal, as every caller
// here does.
ProxyParse Invalid(std::string_view why) { return {State::invalid, {}, why}; }
ProxyParse NeedMore() { return {State::needMore, {}, {}}; }

// Whether the first `n` bytes equal those of `expected`.
template <class Range>
bool Matches(std::span<const uint8_t> bytes, const Range& expected, std::size_t n) {
  // No bounds are checked here: `n` must not exceed either length, which the callers ensure with
  // std::min.
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), expected.begin(),
                    [](uint8_t a, auto b) { return a == static_cast<uint8_t>(b); });
}

// A decimal number of 1 to `digits` digits, no leading zero (but "0" itself), at most
// `max`.
bool Decimal(std::string_view text, std::size_t digits, uint32_t max, uint32_t& out) {
  // The digit limit also keeps the sum below from overflowing: five digits reach 99999 at most,
  // which then fails against a `max` of 65535.
  if (text.empty() || text.size() > digits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

// IPv4 as four decimal numbers 0 to 255 joined by single dots, no leading zeros.
bool ParseV4(std::string_view text, ProxyAddress& out) {
  out = {};
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that is left, so a fifth number is refused: "4.5" as the last part
    // fails in Decimal on its dot.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    uint32_t value = 0;
    if (!Decimal(text.substr(0, dot), 3, 255, value)) return false;
    out.bytes[static_cast<std::size_t>(part)] = static_cast<uint8_t>(value);
    // After the last part, dot + 1 is one past the end, and removing more than the view holds is
    // undefined; hence the min.
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return true;
}

// IPv6 as inet_ntop writes it (which is what a balancer sends: groups of hexadecimal
// digits, one "::" at most, an IPv4-mapped address with its dotted tail).
bool ParseV6(std::string_view text, ProxyAddress& out) {
  out = {};
  out.v6 = true;
  if (text.empty() || text.size() > 45) return false;
  // This also keeps out a NUL byte, at which inet_pton would stop and accept the text before it.
  const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
  if (!allowed) return false;
  // inet_pton needs a terminated string, and the view points into the middle of the line.
  const std::string copy(text);
  return ::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1;
}

// The fields of a v1 line after "PROXY ", without its CRLF.
ProxyParse ParseV1Fields(std::string_view rest, std::size_t size) {
  ProxyParse parsed{State::done, {}, {}};
  parsed.header.version = 1;
  parsed.header.size = size;
  const std::size_t space = rest.find(' ');
  const std::string_view protocol = rest.substr(0, space);
  if (protocol == "UNKNOWN") return parsed;  // the rest of the line is ignored
  if (protocol != "TCP4" && protocol != "TCP6") return Invalid("unknown protocol in a v1 line");
  std::array<std::string_view, 4> fields;
  std::string_view left = space == std::string_view::npos ? "" : rest.substr(space + 1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t next = left.find(' ');
    // Fields 0 to 2 must be followed by a space and field 3 must not, so too few fields, a fifth
    // one or a trailing space all fail. A doubled space gives an empty field, which is refused
    // here or by the parsers below.
    if ((i + 1 < fields.size()) == (next == std::string_view::npos)) {
      return Invalid("a v1 line needs exactly four fields after its protocol");
    }
    fields[i] = left.substr(0, next);
    left = next == std::string_view::npos ? "" : left.substr(next + 1);
  }
  ProxyAddress source, destination;
  const bool v6 = protocol == "TCP6";
  if (!(v6 ? ParseV6(fields[0], source) : ParseV4(fields[0], source)) ||
      !(v6 ? ParseV6(fields[1], destination) : ParseV4(fields[1], destination))) {
    return Invalid("a malformed address in a v1 line");
  }
  uint32_t sourcePort = 0, destinationPort = 0;
  if (!Decimal(fields[2], 5, 65535, sourcePort) || !Decimal(fields[3], 5, 65535, destinationPort)) {
    return Invalid("a malformed port in a v1 line");
  }
  source.port = static_cast<uint16_t>(sourcePort);
  destination.port = static_cast<uint16_t>(destinationPort);
  parsed.header.source = source;
  parsed.header.destination = destination;
  return parsed;
}

// Expects the prefix to be matched already: it holds no carriage return, so `i` is at least 6 when
// the line is cut and the substr stays in range.
ProxyParse ParseV1(std::span<const uint8_t> bytes) {
  const std::size_t seen = std::min(bytes.size(), kMaxProxyV1);
  for (std::size_t i = 0; i < seen; ++i) {
    if (bytes[i] == '\n') return Invalid("a line feed without its carriage return in a v1 line");
    if (bytes[i] != '\r') continue;
    // Tested before asking for more: a carriage return on the last permitted byte leaves no room
    // for its line feed, so waiting is pointless.
    if (i + 1 == kMaxProxyV1) return Invalid("a v1 line longer than 107 bytes");
    if (i + 1 == bytes.size()) return NeedMore();
    if (bytes[i + 1] != '\n')
      return Invalid("a carriage return without its line feed in a v1 line");
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()), i);
    // i + 2 counts the carriage return at `i` and the line feed after it.
    return ParseV1Fields(line.substr(kV1Prefix.size()), i + 2);
  }
  if (bytes.size() >= kMaxProxyV1) return Invalid("a v1 line longer than 107 bytes");
  return NeedMore();
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// May be called with only part of the signature: each byte is read only once the size shows it is
// there, and anything under 16 bytes ends in needMore.
ProxyParse ParseV2(std::span<const uint8_t> bytes) {
  if (bytes.size() > 12) {
    if ((bytes[12] >> 4) != 2) return Invalid("a v2 header of another version");
    if ((bytes[12] & 0x0F) > 1) return Invalid("a v2 header with an unknown command");
  }
  if (bytes.size() > 13) {
    if ((bytes[13] >> 4) > 3) return Invalid("a v2 header with an unknown address family");
    if ((bytes[13] & 0x0F) > 2) return Invalid("a v2 header with an unknown transport");
  }
  if (bytes.size() < 16) return NeedMore();
  const std::size_t block = Be16(&bytes[14]);
  // Refused before waiting for the block, since the two length bytes can announce up to 65535
  // bytes.
  if (block > kMaxProxyV2Block) return Invalid("a v2 header longer than the gateway takes");
  if (bytes.size() < 16 + block) return NeedMore();

  ProxyParse parsed{State::done, {}, {}};
  parsed.header.version = 2;
  // Counts the whole block, including what follows the addresses: TCP over IPv4 with a block of 20
  // gives 36, though only 12 bytes of the block are read.
  parsed.header.size = 16 + block;
  const bool local = (bytes[12] & 0x0F) == 0;
  const int family = bytes[13] >> 4;
  const int transport = bytes[13] & 0x0F;
  // The address block each family needs: IPv4 2 * 4 + 2 * 2, IPv6 2 * 16 + 2 * 2, Unix
  // 2 * 108. A LOCAL header's addresses are skipped whatever they are.
  constexpr std::array<std::size_t, 4> kNeeded = {0, 12, 36, 216};
  if (local) return parsed;
  // The family was held to 3 above, so the index is in range.
  if (block < kNeeded[static_cast<std::size_t>(family)]) {
    return Invalid("a v2 address block shorter than its family needs");
  }
  // Only TCP over IPv4 and IPv6 has addresses of a terminal; for the rest the
  // connection's own stand, as for an unspecified family.
  if (transport != 1 || (family != 1 && family != 2)) return parsed;
  // Source address, destination address, source port, destination port: with n = 4 the ports lie
  // at offsets 8 and 10, with n = 16 at 32 and 34. The length checks above keep these reads inside
  // the span.
  const uint8_t* a = &bytes[16];
  ProxyAddress source, destination;
  source.v6 = destination.v6 = family == 2;
  const std::size_t n = family == 2 ? 16 : 4;
  std::copy_n(a, n, source.bytes.begin());
  std::copy_n(a + n, n, destination.bytes.begin());
  source.port = Be16(a + 2 * n);
  destination.port = Be16(a + 2 * n + 2);
  parsed.header.source = source;
  parsed.header.destination = destination;
  return parsed;
}

}  // namespace

std::string ToText(const ProxyAddress& address) {
  // An IPv4-mapped IPv6 address is written from its last four bytes, so a host reads the same
  // whether it came as IPv4 or mapped.
  const bool mapped = address.v6 &&
                      std::all_of(address.bytes.begin(), address.bytes.begin() + 10,
                                  [](uint8_t b) { return b == 0; }) &&
                      address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.v6 && !mapped) {
    ::inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, address.bytes.data() + (mapped ? 12 : 0), text, sizeof text);
  }
  return text::JoinHostPort(text, address.port);
}

ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return NeedMore();
  // The two openings differ in their first byte, so one byte is enough to choose.
  if (bytes[0] == kV1Prefix[0]) {
    const std::size_t n = std::min(bytes.size(), kV1Prefix.size());
    if (!Matches(bytes, kV1Prefix, n)) return Invalid("not a PROXY header");
    return bytes.size() < kV1Prefix.size() ? NeedMore() : ParseV1(bytes);
  }
  const std::size_t n = std::min(bytes.size(), kV2Signature.size());
  // A partial match goes on to ParseV2, which then asks for more.
  if (!Matches(bytes, kV2Signature, n)) return Invalid("not a PROXY header");
  return ParseV2(bytes);
}

}  // namespace ahu::tcp
