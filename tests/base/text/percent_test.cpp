// Percent-encoding of identifiers: any bytes there and back, and the texts that do not
// decode.
#include "base/text/percent.h"

#include <gtest/gtest.h>

namespace {

using ahu::text::PercentDecode;
using ahu::text::PercentEncode;

TEST(Percent, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"AHU-0001", "AHU-0001"},
      {"a.b_c~d", "a.b_c~d"},
      {"a b/c?d#e&f=g+h%", "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25"},
      {std::string("\x00\x01\xff", 3), "%00%01%FF"},
      {"\xe6\xb8\xa9", "%E6%B8%A9"},  // UTF-8 is bytes like any other
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.bytes), c.text);
    EXPECT_EQ(PercentDecode(c.text), c.bytes) << c.text;
  }
}

TEST(Percent, Decodes) {
  struct Case {
    const char* text;
    bool plusIsSpace;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"a%2fb", false, "a/b"},  // either case of digit
      {"a+b", false, "a+b"},        {"a+b", true, "a b"},        {"a%2Bb", true, "a+b"},
      {"%", false, std::nullopt},   {"%4", false, std::nullopt}, {"%4g", false, std::nullopt},
      {"ab%", false, std::nullopt}, {"plain", false, "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text, c.plusIsSpace), c.bytes) << c.text;
  }
  // Every byte value there and back.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

}  // namespace
