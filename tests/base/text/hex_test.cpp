/*
 * Checks hex encoding in both letter cases and decoding with its fault reports. Encoding rows hold
 * the bytes and the two expected texts. Decoding rows hold the text and either the bytes or the
 * one fault expected: an invalid character or an odd length. A last test sends the 256 byte values
 * through both directions, so the two halves are also checked against each other.
 */
#include "base/text/hex.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ahu::text {
namespace {

struct EncodeCase {
  const char* name;
  std::string bytes;
  std::string lower, upper;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeHexTest : public ::testing::TestWithParam<EncodeCase> {};

// For example "Hi!" is 0x48 0x69 0x21 and gives "486921", the same in both cases as it has no
// letter digits.
TEST_P(EncodeHexTest, TwoDigitsPerByteHighNibbleFirst) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(EncodeHex(c.bytes), c.lower);
  EXPECT_EQ(EncodeHex(c.bytes, HexCase::Upper), c.upper);
}

// The length 4 is needed because the text starts with a NUL. In the last row a lost leading zero
// would shorten "010a".
INSTANTIATE_TEST_SUITE_P(
    Bytes, EncodeHexTest,
    ::testing::Values(EncodeCase{"Empty", "", "", ""},
                      EncodeCase{"Text", "Hi!", "486921", "486921"},
                      EncodeCase{"NulAndHighBytes", std::string("\x00\x7f\x80\xff", 4), "007f80ff",
                                 "007F80FF"},
                      EncodeCase{"EveryNibbleLetter", "\xab\xcd\xef", "abcdef", "ABCDEF"},
                      EncodeCase{"LeadingZeroNibbles", "\x01\x0a", "010a", "010A"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  std::string text;
  std::string bytes;                       // when it decodes
  // Unsigned, so that 0xC3 compares as 195 and not as a negative char. The defaults let rows that
  // decode leave out both faults.
  std::optional<unsigned char> invalid{};  // the reported character
  bool oddLength = false;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name << " (" << c.text << ")"; }

class DecodeHexTest : public ::testing::TestWithParam<DecodeCase> {};

// Bytes are compared for failing rows too: they must come back empty, not partly decoded.
TEST_P(DecodeHexTest, BytesOrTheFirstFault) {
  const DecodeCase& c = GetParam();
  const DecodedHex got = DecodeHex(c.text);
  EXPECT_EQ(got.bytes, c.bytes);
  EXPECT_EQ(got.invalid, c.invalid);
  EXPECT_EQ(got.oddLength, c.oddLength);
  EXPECT_EQ(got.ok(), !c.invalid && !c.oddLength);
}

// The scan reports the first bad character and only then the length: "0x1" names 'x' though it has
// three digits, while "abc" is merely odd. In "0?z0" the '?' wins over the later 'z'.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeHexTest,
    ::testing::Values(DecodeCase{"Empty", "", ""}, DecodeCase{"LowerCase", "486921", "Hi!"},
                      DecodeCase{"EitherCase", "aBcDeF", "\xab\xcd\xef"},
                      DecodeCase{"NulAndHighBytes", "007F80ff", std::string("\x00\x7f\x80\xff", 4)},
                      DecodeCase{"OddLength", "abc", "", std::nullopt, true},
                      DecodeCase{"OneDigit", "a", "", std::nullopt, true},
                      DecodeCase{"InvalidHighDigit", "g0", "", 'g'},
                      DecodeCase{"InvalidLowDigit", "0g", "", 'g'},
                      // A bad character comes before the odd length, even as the odd digit itself.
                      DecodeCase{"InvalidOddDigit", "00z", "", 'z'},
                      DecodeCase{"InvalidBeforeOddLength", "0x1", "", 'x'},
                      DecodeCase{"FirstOfTwoFaults", "0?z0", "", '?'},
                      DecodeCase{"NonAsciiByte", "\xC3\xA9", "", 0xC3},
                      DecodeCase{"BlankInside", "00 11", "", ' '},
                      // Each byte of a valid prefix is dropped when a later one is bad.
                      DecodeCase{"BadAfterGoodBytes", "4869zz", "", 'z'}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexRoundTrip, EveryByteValueComesBack) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeHex(EncodeHex(all)).bytes, all);
  EXPECT_EQ(DecodeHex(EncodeHex(all, HexCase::Upper)).bytes, all);
}

}  // namespace
}  // namespace ahu::text
