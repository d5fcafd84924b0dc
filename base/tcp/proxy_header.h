#pragma once
// The PROXY protocol header that a TCP balancer (HAProxy's send-proxy and send-proxy-v2,
// and others) writes at the start of each connection it relays, carrying the addresses of
// the connection it took from its client: version 1, one line of text of at most 107
// bytes; version 2, a 16-byte binary header and its address block (and optional TLVs,
// skipped here). Parsing only: bytes in, a decision out, no I/O.
//
// The parser is given the bytes received so far, from the start of the connection. While
// they are the start of a header they are all the header's (its end lies beyond them), so
// a reader may take them out of the socket and wait for more; once the header is whole,
// exactly its bytes are taken, and what follows belongs to the relayed stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ahu::tcp {

// The longest header taken: a version 1 line is at most 107 bytes with its CRLF; a
// version 2 header's 16 fixed bytes are followed by at most this many (addresses of at
// most 216 bytes, the rest TLVs). A longer one is refused.
inline constexpr std::size_t kMaxProxyV1 = 107;
inline constexpr std::size_t kMaxProxyV2Block = 1024;
inline constexpr std::size_t kMaxProxyHeader = 16 + kMaxProxyV2Block;

struct ProxyAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first 4
  uint16_t port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// "a.b.c.d:port", "[v6]:port".
std::string ToText(const ProxyAddress& address);

struct ProxyHeader {
  int version = 0;       // 1 or 2
  std::size_t size = 0;  // bytes of the header, the CRLF or the TLVs included
  // The relayed connection's addresses. None when the header carries none to be used: a
  // v2 LOCAL command (the balancer's own connection, a health check), v1 UNKNOWN, or a v2
  // family or transport other than TCP over IPv4 or IPv6; the connection's own
  // addresses stand then.
  std::optional<ProxyAddress> source;
  std::optional<ProxyAddress> destination;
};

struct ProxyParse {
  enum class State { needMore, done, invalid };
  State state = State::needMore;
  ProxyHeader header;      // when done
  std::string_view error;  // when invalid: what is wrong, for the log
};

ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes);

}  // namespace ahu::tcp
