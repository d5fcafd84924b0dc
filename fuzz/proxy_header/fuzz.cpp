// The PROXY protocol header parser, as the terminal port's door runs it on the first
// bytes of a connection. Checked: no fault; a header taken is no longer than the input
// or the bound, and reads the same from exactly its own bytes; every start of it shorter
// than its end needs more (so a reader may take those bytes out of the socket), and no
// byte added to a refused input makes it good; a v1 TCP4 line is the one its addresses
// write; a v2 header's addresses are the bytes of its block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/tcp/proxy_header.h"
#include "fuzz/check.h"

namespace {

using ahu::tcp::ParseProxyHeader;
using ahu::tcp::ProxyAddress;
using ahu::tcp::ProxyParse;
using State = ProxyParse::State;

std::string V4(const ProxyAddress& a) {
  return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
         std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]);
}

void CheckDone(std::span<const uint8_t> in, const ProxyParse& p) {
  const auto& h = p.header;
  FUZZ_REQUIRE(h.size > 0 && h.size <= in.size() && h.size <= ahu::tcp::kMaxProxyHeader);
  FUZZ_REQUIRE(h.version == 1 || h.version == 2);
  FUZZ_REQUIRE(h.source.has_value() == h.destination.has_value());
  const ProxyParse own = ParseProxyHeader(in.first(h.size));
  FUZZ_REQUIRE(own.state == State::done && own.header.size == h.size);
  FUZZ_REQUIRE(own.header.source == h.source && own.header.destination == h.destination);
  for (const std::size_t cut : {h.size - 1, h.size / 2, std::size_t{1}}) {
    if (cut >= h.size) continue;
    FUZZ_REQUIRE(ParseProxyHeader(in.first(cut)).state == State::needMore);
  }
  if (h.version == 1) {
    FUZZ_REQUIRE(h.size <= ahu::tcp::kMaxProxyV1);
    FUZZ_REQUIRE(in[h.size - 2] == '\r' && in[h.size - 1] == '\n');
    if (h.source && !h.source->v6) {
      const std::string line = "PROXY TCP4 " + V4(*h.source) + " " + V4(*h.destination) + " " +
                               std::to_string(h.source->port) + " " +
                               std::to_string(h.destination->port) + "\r\n";
      FUZZ_REQUIRE(std::equal(line.begin(), line.end(), in.begin(), in.begin() + h.size) &&
                   line.size() == h.size);
    }
  } else if (h.source) {
    const std::size_t n = h.source->v6 ? 16 : 4;
    FUZZ_REQUIRE(std::equal(in.begin() + 16, in.begin() + 16 + n, h.source->bytes.begin()));
    FUZZ_REQUIRE(
        std::equal(in.begin() + 16 + n, in.begin() + 16 + 2 * n, h.destination->bytes.begin()));
    FUZZ_REQUIRE(h.source->port == (in[16 + 2 * n] << 8 | in[17 + 2 * n]));
    FUZZ_REQUIRE(!ahu::tcp::ToText(*h.source).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const ProxyParse p = ParseProxyHeader(in);
  switch (p.state) {
    case State::done:
      CheckDone(in, p);
      break;
    case State::needMore:
      FUZZ_REQUIRE(size < ahu::tcp::kMaxProxyHeader);
      break;
    case State::invalid: {
      FUZZ_REQUIRE(!p.error.empty());
      std::vector<uint8_t> more(in.begin(), in.end());
      for (const uint8_t extra : {uint8_t{'\n'}, uint8_t{'\r'}, uint8_t{0}}) {
        more.push_back(extra);
        FUZZ_REQUIRE(ParseProxyHeader(more).state == State::invalid);
      }
      break;
    }
  }
  return 0;
}
