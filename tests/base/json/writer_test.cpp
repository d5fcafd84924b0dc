/*
 * Checks the JSON text that AppendQuoted and Writer append to a string given by the caller. The
 * first tests compare escaped strings with fixed results, then move special bytes through a text,
 * then feed in random text and random bytes, with nlohmann's parser as the independent judge. The
 * later tests drive Writer call by call for numbers and structure, and then hand it whole nlohmann
 * values. Writer's fallible calls return an ahu::Error that converts to true on failure, so
 * success is checked with EXPECT_FALSE or ASSERT_FALSE.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/json/json.h"

namespace {

using ahu::json::AppendQuoted;
using ahu::json::Writer;

// Starts from an empty string, so the result is exactly what AppendQuoted added, both quotes
// included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// std::string keeps the length, which the case with a NUL inside needs: a C string would end at
// "a".
struct EscapeCase {
  std::string in, out;
};

TEST(AppendQuoted, EscapesByTheRules) {
  // Backspace and form feed take the six-character form, not JSON's short \b and \f, while DEL,
  // slash and apostrophe stay raw. The last input is split into two literals because a hex escape
  // takes in every hex digit that follows: "\xffc" would be read as one number.
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01", R"("\u0001")"},
      {"\x08\x0c\x1f", R"("\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<", R"("\u003c")"},
      {">", R"("\u003e")"},
      {"&", R"("\u0026")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is an ordinary character
      // valid multi-byte characters stay as they are, U+FFFD itself included
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF, the last code point
      // every byte that belongs to no valid sequence becomes one U+FFFD
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},            // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},  // cut short at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},  // cut short by an ASCII byte
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
      {"a<b\xff"
       "c&\n",
       R"("a\u003cb\ufffdc\u0026\n")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

// The escaper looks at eight bytes at a time: a byte that needs work is found at every
// position of a word, also when several follow each other.
TEST(AppendQuoted, FindsSpecialBytesAtEveryOffset) {
  const EscapeCase specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xff", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"<>", "\\u003c\\u003e"},
  };
  for (const auto& special : specials) {
    // Twenty positions cover each offset in an eight-byte word at least twice, counted from the
    // start of the text. Sequences also cross a word boundary: at 6, the three bytes of U+2028
    // take positions 6, 7 and 8.
    for (size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      EXPECT_EQ(Quoted(before + special.in + after), '"' + before + special.out + after + '"')
          << "at " << at << ": " << testing::PrintToString(special.in);
    }
  }
}

TEST(AppendQuoted, AppendsToWhatIsThere) {
  std::string out = "payload:";
  AppendQuoted(out, "x");
  EXPECT_EQ(out, "payload:\"x\"");
}

// Random valid text reads back unchanged; random bytes always give text that a strict
// parser accepts, with none of the characters that must not appear raw.
TEST(AppendQuoted, RandomInputsGiveValidJson) {
  // The fixed seed repeats the same inputs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(12345);
  // Appends cp as UTF-8 without checking it, so the caller must keep surrogates out. For example
  // U+20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
  auto encode = [](std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  std::uniform_int_distribution<uint32_t> anyCodePoint(0, 0x10FFFF), small(0, 0x7FF), length(0, 40);
  std::uniform_int_distribution<int> anyByte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (uint32_t n = length(rng); n > 0; --n) {
      // Odd rounds draw from all of Unicode, where most code points need four bytes. Even rounds
      // stay below 0x800, so control characters, quotes and two-byte characters turn up often.
      uint32_t cp = (round % 2) ? anyCodePoint(rng) : small(rng);
      // A surrogate has no valid UTF-8 form; the escaper would turn its bytes into three U+FFFD
      // and the text would not read back equal.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      encode(text, cp);
    }
    const std::string quoted = Quoted(text);
    ASSERT_EQ(nlohmann::json::parse(quoted).get<std::string>(), text);

    std::string bytes;
    for (uint32_t n = length(rng); n > 0; --n) bytes += static_cast<char>(anyByte(rng));
    const std::string escaped = Quoted(bytes);
    ASSERT_TRUE(nlohmann::json::accept(escaped)) << testing::PrintToString(bytes);
    // Runs from the second to the last but one character, which leaves out the enclosing quotes.
    for (size_t i = 1; i + 1 < escaped.size(); ++i) {
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail the
      // test against 0x20.
      const unsigned char c = escaped[i];
      ASSERT_TRUE(c >= 0x20 && c != '<' && c != '>' && c != '&') << testing::PrintToString(bytes);
    }
  }
}

// The out member holds the expected text, or the expected error message in the test of non-finite
// values.
struct NumberCase {
  double in;
  std::string out;
};

TEST(WriterDouble, NumberForms) {
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, fix where plain digits give way to an exponent.
  // Minus zero keeps its sign, and 1.0/3 gets no more digits than are needed to read back the same
  // double.
  const NumberCase cases[] = {
      {3.0, "3"},
      {-3.0, "-3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    EXPECT_FALSE(w.Double(c.in));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(WriterDouble, NonFiniteValuesAreErrors) {
  const NumberCase cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    ahu::Error e = w.Double(c.in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.out);
    // A refused number must leave nothing behind in the output.
    EXPECT_EQ(out, "");
  }
}

TEST(Writer, IntegersAndStructure) {
  std::string out;
  Writer w(out);
  // No call here passes a comma or colon: Writer has to place them itself, also after a nested
  // container closes and after Raw, whose text goes in as it is and counts as one value.
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  // The lowest int64_t and the highest uint64_t: neither fits in the other's type, so the two
  // calls cannot share one conversion.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b<");
  w.Null();
  w.Key("c");
  w.Bool(true);
  w.Key("d");
  w.Bool(false);
  w.Key("e");
  w.String("x");
  w.Key("f");
  w.Raw("[1]");
  w.EndObject();
  EXPECT_EQ(
      out,
      R"({"a":[-9223372036854775808,18446744073709551615,{},[]],"b\u003c":null,"c":true,"d":false,)"
      R"("e":"x","f":[1]})");
}

TEST(Writer, DecodedValuesCompact) {
  // The numbers reach Writer as three stored kinds: unsigned such as 1, signed such as -2, and
  // floating point such as 2.5 and 1e21.
  const auto v = nlohmann::json::parse(
      R"( { "b" : [ 1 , -2 , 2.5 , 1e21 , true , null , "<x>" ] ,
            "a" : { "n" : 18446744073709551615 , "e" : { } } } )");
  std::string out;
  Writer w(out);
  ASSERT_FALSE(w.Value(v));
  // nlohmann keeps object members sorted by key; that stored order is written
  EXPECT_EQ(
      out,
      R"({"a":{"e":{},"n":18446744073709551615},"b":[1,-2,2.5,1e+21,true,null,"\u003cx\u003e"]})");
}

TEST(Writer, DecodedValueErrors) {
  // Binary data has no JSON form. The NaN and the infinity sit inside an object and an array, so
  // the error has to come out from a nested value.
  for (const nlohmann::json& bad :
       {nlohmann::json::binary({1, 2}), nlohmann::json{{"x", std::nan("")}},
        nlohmann::json::array({1, INFINITY})}) {
    std::string out;
    Writer w(out);
    EXPECT_TRUE(w.Value(bad)) << bad.type_name();
  }
}

TEST(Writer, DeeplyNestedValueDoesNotRecurse) {
  // At one call per level, even 100 bytes of stack each would need about 20 MB, more than a usual
  // 8 MB stack.
  constexpr int kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const auto v = nlohmann::json::parse(text);
  std::string out;
  Writer w(out);
  ASSERT_FALSE(w.Value(v));
  EXPECT_EQ(out, text);
}

}  // namespace
