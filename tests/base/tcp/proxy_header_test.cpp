// The PROXY protocol header parser: the lines and binary headers a balancer writes, every
// way of getting one wrong, and the bytes that follow a header left alone.
#include "base/tcp/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ahu::tcp {
namespace {

using Bytes = std::vector<uint8_t>;
using State = ProxyParse::State;

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Appends to its own copy of `a`, so kV4Block and a table row's bytes stay as they were when a
// longer input is built from them.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Twelve bytes. With the four that V2 adds, the fixed part of a v2 header is 16 bytes, the whole
// size of a LOCAL header with an empty block.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A v2 header: version and command byte, family and transport byte, then `block`.
Bytes V2(uint8_t versionCommand, uint8_t familyTransport, const Bytes& block) {
  Bytes out = kSignature;
  out.push_back(versionCommand);
  out.push_back(familyTransport);
  // The block's length goes in two bytes, high byte first: the 12 bytes of kV4Block give 0x00
  // 0x0C. A block of more than 65535 bytes would lose its upper bits here and announce a shorter
  // length.
  out.push_back(static_cast<uint8_t>(block.size() >> 8));
  out.push_back(static_cast<uint8_t>(block.size()));
  return Cat(out, block);
}
// TCP over IPv4 from 192.0.2.7:50000 to 198.51.100.1:9000.
const Bytes kV4Block = {192, 0, 2, 7, 198, 51, 100, 1, 0xC3, 0x50, 0x23, 0x28};
// Sixteen bytes of source address, sixteen of destination, then two for each port, high byte
// first: 0xC3 0x51 is 195 * 256 + 81 = 50001. Bytes not set here stay zero, as the `::` in both
// addresses says.
Bytes V6Block() {
  Bytes b(36, 0);
  b[0] = 0x20;  // 2001:db8::5
  b[1] = 0x01;
  b[2] = 0x0d;
  b[3] = 0xb8;
  b[15] = 0x05;
  b[31] = 0x01;  // ::1
  b[32] = 0xC3;
  b[33] = 0x51;  // 50001
  b[34] = 0x23;
  b[35] = 0x28;
  return b;
}

struct Valid {
  const char* name;
  Bytes bytes;
  int version;
  // Length of the header alone, whatever stands behind it: 16 fixed bytes and a 12-byte block make
  // 28 for v2 TCP4, and six bytes of TLVs make that 34.
  std::size_t size;
  std::string source;  // "" when the header carries none to be used
};

TEST(ProxyHeaderTest, HeadersAsBalancersWriteThem) {
  const std::string line4 = "PROXY TCP4 192.0.2.7 198.51.100.1 50000 9000\r\n";
  const std::string line6 = "PROXY TCP6 2001:db8::5 ::1 50001 9000\r\n";
  const std::string longest =
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  ASSERT_EQ(longest.size(), 107u);
  // An empty source still goes with State::done: LOCAL, UNKNOWN, UDP and Unix headers are
  // accepted, even where their block holds addresses. An IPv4-mapped source is expected as plain
  // IPv4. The largest-block row also ties kMaxProxyHeader to 16 + kMaxProxyV2Block.
  const Valid cases[] = {
      {"v1 TCP4", Of(line4), 1, line4.size(), "192.0.2.7:50000"},
      {"v1 TCP6", Of(line6), 1, line6.size(), "[2001:db8::5]:50001"},
      {"v1 TCP6 IPv4-mapped", Of("PROXY TCP6 ::ffff:192.0.2.9 ::1 1 2\r\n"), 1, 37, "192.0.2.9:1"},
      {"v1 zero port and address", Of("PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"), 1, 44,
       "0.0.0.0:0"},
      {"v1 UNKNOWN short", Of("PROXY UNKNOWN\r\n"), 1, 15, ""},
      {"v1 UNKNOWN with anything", Of("PROXY UNKNOWN whatever follows\r\n"), 1, 32, ""},
      {"v1 UNKNOWN longest", Of(longest), 1, 107, ""},
      {"v2 TCP4", V2(0x21, 0x11, kV4Block), 2, 28, "192.0.2.7:50000"},
      {"v2 TCP6", V2(0x21, 0x21, V6Block()), 2, 52, "[2001:db8::5]:50001"},
      {"v2 TCP4 with TLVs", V2(0x21, 0x11, Cat(kV4Block, {0x04, 0x00, 0x03, 1, 2, 3})), 2, 34,
       "192.0.2.7:50000"},
      {"v2 LOCAL", V2(0x20, 0x00, {}), 2, 16, ""},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kV4Block), 2, 28, ""},
      {"v2 PROXY unspecified", V2(0x21, 0x00, {}), 2, 16, ""},
      {"v2 UDP over IPv4", V2(0x21, 0x12, kV4Block), 2, 28, ""},
      {"v2 Unix stream", V2(0x21, 0x31, Bytes(216, 'a')), 2, 232, ""},
      {"v2 largest block", V2(0x21, 0x11, Cat(kV4Block, Bytes(kMaxProxyV2Block - 12, 0))), 2,
       kMaxProxyHeader, "192.0.2.7:50000"},
  };
  for (const auto& c : cases) {
    // The terminal's own bytes behind the header are not the header's.
    const Bytes withStream = Cat(c.bytes, Of("AHU-0001"));
    for (const Bytes* input : {&c.bytes, &withStream}) {
      const ProxyParse p = ParseProxyHeader(*input);
      ASSERT_EQ(p.state, State::done) << c.name << ": " << p.error;
      EXPECT_EQ(p.header.version, c.version) << c.name;
      EXPECT_EQ(p.header.size, c.size) << c.name;
      EXPECT_EQ(p.header.source ? ToText(*p.header.source) : "", c.source) << c.name;
    }
    // Every shorter start is the start of a header, all of it the header's.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // Runs from the empty input to one byte short of the end. The 28-byte v2 TCP4 header must
      // still ask for more at 27, though its length field is complete after 16.
      const ProxyParse p = ParseProxyHeader({c.bytes.data(), n});
      EXPECT_EQ(p.state, State::needMore) << c.name << " cut at " << n << ": " << p.error;
    }
  }
}

TEST(ProxyHeaderTest, TheDestinationComesToo) {
  // The input is a temporary that ends with this statement, so the destination read below must not
  // point into it.
  const ProxyParse p = ParseProxyHeader(Of("PROXY TCP4 192.0.2.7 198.51.100.1 50000 9000\r\n"));
  ASSERT_TRUE(p.header.destination);
  EXPECT_EQ(ToText(*p.header.destination), "198.51.100.1:9000");
}

// PROXYTCP4 has no line end, yet it must be refused, not waited on. The two UNKNOWN rows at the
// limit hold 14 + 93 = 107 bytes without a CRLF, and 14 + 92 + 2 = 108 bytes whose line feed is
// the 108th. The short v2 blocks are each one byte under what their family needs: 11 of 12, 35 of
// 36, 215 of 216.
TEST(ProxyHeaderTest, AnythingElseIsRefused) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a registration packet", Of("AHU-0001")},
      {"lower case", Of("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"no space after PROXY", Of("PROXYTCP4")},
      {"HTTP", Of("GET / HTTP/1.1\r\n")},
      {"unknown protocol", Of("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"UNKNOWN run on", Of("PROXY UNKNOWNX\r\n")},
      {"two spaces", Of("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n")},
      {"trailing space", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n")},
      {"a field short", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
      {"a field more", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n")},
      {"leading zero in an address", Of("PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n")},
      {"address part above 255", Of("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n")},
      {"three parts", Of("PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n")},
      {"IPv6 under TCP4", Of("PROXY TCP4 ::1 ::1 1 2\r\n")},
      {"IPv4 under TCP6", Of("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"two double colons", Of("PROXY TCP6 1::2::3 ::1 1 2\r\n")},
      {"leading zero in a port", Of("PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n")},
      {"port above 65535", Of("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
      {"sign in a port", Of("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n")},
      {"a line feed alone", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
      {"a carriage return alone", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX")},
      {"no CRLF within 107 bytes", Of("PROXY UNKNOWN " + std::string(93, 'f'))},
      {"the CRLF one byte too late", Of("PROXY UNKNOWN " + std::string(92, 'f') + "\r\n")},
      {"a v2 signature gone wrong", Cat(Bytes(kSignature.begin(), kSignature.end() - 1), {0x0B})},
      {"v2 of version 1", V2(0x11, 0x11, kV4Block)},
      {"v2 of version 3", V2(0x31, 0x11, kV4Block)},
      {"v2 command 2", V2(0x22, 0x11, kV4Block)},
      {"v2 family 4", V2(0x21, 0x41, kV4Block)},
      {"v2 transport 3", V2(0x21, 0x13, kV4Block)},
      {"v2 IPv4 block short", V2(0x21, 0x11, Bytes(11, 0))},
      {"v2 IPv6 block short", V2(0x21, 0x21, Bytes(35, 0))},
      {"v2 Unix block short", V2(0x21, 0x31, Bytes(215, 0))},
      {"v2 block beyond the bound", V2(0x21, 0x11, Bytes(kMaxProxyV2Block + 1, 0))},
  };
  for (const auto& c : cases) {
    const ProxyParse p = ParseProxyHeader(c.bytes);
    EXPECT_EQ(p.state, State::invalid) << c.name;
    EXPECT_FALSE(p.error.empty()) << c.name;
  }
}

// A header too long is refused as soon as that shows, not once it has all come.
TEST(ProxyHeaderTest, TooLongIsSeenEarly) {
  const Bytes v2 = V2(0x21, 0x11, Bytes(kMaxProxyV2Block + 1, 0));
  // Sixteen bytes end with the length field, so the announced length alone must decide; no byte of
  // the block is in the input.
  EXPECT_EQ(ParseProxyHeader({v2.data(), 16}).state, State::invalid);
  const Bytes v1 = Of("PROXY UNKNOWN " + std::string(200, 'f'));
  EXPECT_EQ(ParseProxyHeader({v1.data(), 107}).state, State::invalid);
  // With one byte fewer the same line must still ask for more, so the two checks together put the
  // refusal at exactly 107 bytes.
  EXPECT_EQ(ParseProxyHeader({v1.data(), 106}).state, State::needMore);
}

}  // namespace
}  // namespace ahu::tcp
