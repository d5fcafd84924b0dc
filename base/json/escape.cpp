// The string escaper: on the path of every message the gateway writes. Plain ASCII is
// skipped eight bytes at a time, other bytes are classified by a 256-entry table, and
// runs of bytes that need no escape are copied in one piece.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/writer.h"

namespace ahu::json {
namespace {

// What a byte needs inside a JSON string: 0 nothing; a letter for a two-character
// escape (\n, \", ...); 'u' for \u00XX; 'm' for a byte that starts, or breaks, a
// multi-byte sequence.
constexpr std::array<char, 256> kClass = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';  // <, > and & stay out of the text so that it can sit inside HTML
  t['>'] = 'u';
  t['&'] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 'm';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// What a first byte of a UTF-8 sequence allows: the sequence's length and the range of
// its second byte (narrowed where a wider range would give an overlong form, a
// surrogate or a code point above U+10FFFF). Length 0: the byte starts no sequence.
struct Lead {
  uint8_t length, lo, hi;
};

constexpr std::array<Lead, 256> kLead = [] {
  std::array<Lead, 256> t{};
  // Every entry set here rather than by default member initialisers: g++ 12 at -O2
  // drops those from a table built like this one.
  for (Lead& lead : t) lead = Lead{0, 0x80, 0xBF};
  for (int c = 0xC2; c <= 0xDF; ++c) t[c].length = 2;
  for (int c = 0xE0; c <= 0xEF; ++c) t[c].length = 3;
  for (int c = 0xF0; c <= 0xF4; ++c) t[c].length = 4;
  t[0xE0].lo = 0xA0;  // below: overlong
  t[0xED].hi = 0x9F;  // above: surrogates
  t[0xF0].lo = 0x90;  // below: overlong
  t[0xF4].hi = 0x8F;  // above: beyond U+10FFFF
  return t;
}();

// Length of the valid UTF-8 sequence that starts at p (a byte >= 0x80), or 0 when the
// byte is not the start of one: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const Lead lead = kLead[p[0]];
  if (lead.length == 0 || static_cast<size_t>(end - p) < lead.length) return 0;
  if (p[1] < lead.lo || p[1] > lead.hi) return 0;
  if (lead.length >= 3 && (p[2] & 0xC0) != 0x80) return 0;
  if (lead.length == 4 && (p[3] & 0xC0) != 0x80) return 0;
  return lead.length;
}

// U+2028 and U+2029 end lines in JavaScript, so they are escaped.
bool IsLineSeparator(const unsigned char* p, size_t length) {
  return length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Eight bytes at a time: flags the bytes that need a look from the table. Each test
// may also flag bytes after a true hit (borrows run upward), never before one, so on a
// little-endian machine the lowest flag is the first byte that needs work.
constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

uint64_t ZeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

uint64_t Flags(uint64_t w) {
  uint64_t hit = w & kHigh;                              // >= 0x80
  hit |= (w - kOnes * 0x20) & ~w & kHigh;                // < 0x20
  hit |= ZeroBytes((w | kOnes * 0x04) ^ (kOnes * '&'));  // " or &
  hit |= ZeroBytes((w | kOnes * 0x02) ^ (kOnes * '>'));  // < or >
  hit |= ZeroBytes(w ^ (kOnes * '\\'));
  return hit;
}

// The first byte at or after p that is not plain ASCII, or end.
const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (const uint64_t hit = Flags(w)) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
#endif
  while (p < end && kClass[*p] == 0) ++p;
  return p;
}

// Past the valid multi-byte characters at p, up to a byte below 0x80, a byte that
// fits no sequence, a line separator, or end.
const unsigned char* SkipValidSequences(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p >= 0x80) {
    const size_t length = SequenceLength(p, end);
    if (length == 0 || IsLineSeparator(p, length)) break;
    p += length;
  }
  return p;
}

}  // namespace

// Writes straight into the string's buffer. It is first sized for the input as it is;
// the first escape widens it once to the worst case of the rest (six bytes for each
// input byte), so that no later write needs a check.
void AppendQuoted(std::string& out, std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* const end = p + bytes.size();
  const size_t base = out.size();
  out.resize(base + bytes.size() + 2);
  char* d = out.data() + base;
  *d++ = '"';
  bool widened = false;
  auto* run = p;  // start of the plain bytes not yet copied
  auto flush = [&] {
    std::memcpy(d, run, p - run);
    d += p - run;
    if (!widened) {
      const size_t used = d - out.data();
      out.resize(used + 6 * static_cast<size_t>(end - p) + 1);
      d = out.data() + used;
      widened = true;
    }
  };
  auto put = [&](const char* text, size_t n) {
    std::memcpy(d, text, n);
    d += n;
  };
  for (;;) {
    p = SkipPlain(p, end);
    if (p == end) break;
    if (*p >= 0x80) {
      p = SkipValidSequences(p, end);  // valid characters stay in the run
      if (p == end || *p < 0x80) continue;
      flush();
      if (SequenceLength(p, end) == 0) {
        put("\\ufffd", 6);
        p += 1;  // each byte that fits no sequence is replaced on its own
      } else {
        put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      }
      run = p;
      continue;
    }
    flush();
    const char cls = kClass[*p];
    if (cls == 'u') {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 0xF]};
      put(escape, sizeof escape);
    } else {
      const char escape[2] = {'\\', cls};
      put(escape, sizeof escape);
    }
    run = ++p;
  }
  std::memcpy(d, run, p - run);
  d += p - run;
  *d++ = '"';
  out.resize(d - out.data());
}

}  // namespace ahu::json
