// The string escaper: on the path of every message the gateway writes, so it classifies
// bytes with one table lookup and copies runs of plain bytes in one append.
#include <array>
#include <cstddef>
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

// Length of the valid UTF-8 sequence that starts at p (a byte >= 0x80), or 0 when the
// byte is not the start of one: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t continuation;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    continuation = 1;
  } else if (c == 0xE0) {
    continuation = 2;
    lo = 0xA0;  // below: overlong
  } else if (c == 0xED) {
    continuation = 2;
    hi = 0x9F;  // above: surrogates
  } else if (c >= 0xE1 && c <= 0xEF) {
    continuation = 2;
  } else if (c == 0xF0) {
    continuation = 3;
    lo = 0x90;  // below: overlong
  } else if (c >= 0xF1 && c <= 0xF3) {
    continuation = 3;
  } else if (c == 0xF4) {
    continuation = 3;
    hi = 0x8F;  // above: beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= continuation) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i <= continuation; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return continuation + 1;
}

// U+2028 and U+2029 end lines in JavaScript, so they are escaped.
bool IsLineSeparator(const unsigned char* p, size_t length) {
  return length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* const end = p + bytes.size();
  auto* run = p;  // start of the plain bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  while (p < end) {
    const char cls = kClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 'm') {
      const size_t length = SequenceLength(p, end);
      if (length != 0 && !IsLineSeparator(p, length)) {
        p += length;  // valid and harmless: stays in the run
        continue;
      }
      flush();
      if (length == 0) {
        out.append("\\ufffd");
        p += 1;  // each byte that fits no sequence is replaced on its own
      } else {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      }
      run = p;
      continue;
    }
    flush();
    if (cls == 'u') {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 0xF]};
      out.append(escape, sizeof escape);
    } else {
      const char escape[2] = {'\\', cls};
      out.append(escape, sizeof escape);
    }
    run = ++p;
  }
  flush();
  out.push_back('"');
}

}  // namespace ahu::json
