#include "base/text/display.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ahu::text {
namespace {

struct AbridgeCase {
  const char* name;
  std::string text;
  size_t most;
  std::string shown;
};

void PrintTo(const AbridgeCase& c, std::ostream* os) { *os << c.name; }

class AbridgeTest : public ::testing::TestWithParam<AbridgeCase> {};

TEST_P(AbridgeTest, QuotesABoundedPrefixWithTheWholeLength) {
  const AbridgeCase& c = GetParam();
  EXPECT_EQ(Abridged(c.text, c.most), c.shown);
}

const std::string kE = "\xC3\xA9";             // é, two bytes
const std::string kEuro = "\xE2\x82\xAC";      // €, three bytes
const std::string kFace = "\xF0\x9F\x98\x80";  // four bytes

INSTANTIATE_TEST_SUITE_P(
    Texts, AbridgeTest,
    ::testing::Values(
        AbridgeCase{"Empty", "", 4, ""}, AbridgeCase{"ShorterThanTheBound", "abc", 4, "abc"},
        AbridgeCase{"ExactlyTheBound", "abcd", 4, "abcd"},
        AbridgeCase{"OneByteOver", "abcde", 4, "abcd... (5 bytes)"},
        AbridgeCase{"AMegabyte", std::string(1'000'000, 'x'), 8, "xxxxxxxx... (1000000 bytes)"},
        // The cut falls inside a character: the whole character goes.
        AbridgeCase{"TwoByteCharacterSplit", "ab" + kE + "cd", 3, "ab... (6 bytes)"},
        AbridgeCase{"TwoByteCharacterWhole", "ab" + kE + "cd", 4, "ab" + kE + "... (6 bytes)"},
        AbridgeCase{"ThreeByteCharacterSplitAfterTwo", "a" + kEuro + "b", 3, "a... (5 bytes)"},
        AbridgeCase{"FourByteCharacterSplitAfterThree", "a" + kFace + "b", 4, "a... (6 bytes)"},
        AbridgeCase{"FourByteCharacterWhole", "a" + kFace + "b", 5, "a" + kFace + "... (6 bytes)"},
        // Bytes that are no UTF-8 are cut where the bound is.
        AbridgeCase{"OnlyContinuationBytes", std::string(10, '\x80'), 6,
                    std::string(6, '\x80') + "... (10 bytes)"},
        AbridgeCase{"TheDefaultBound", std::string(kQuotedBytes + 1, 'y'), kQuotedBytes,
                    std::string(kQuotedBytes, 'y') + "... (257 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ahu::text
