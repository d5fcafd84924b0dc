/*
 * Checks two ways of making untrusted bytes fit for a log or message, each from a table of inputs
 * and exact outputs. Displayed must turn control bytes into `\xNN` with upper-case digits and
 * double each backslash, so that an escape typed as text differs from a real byte. Abridged must
 * keep a text within its bound unchanged, and cut a longer one to a prefix followed by the full
 * byte count. Each table row runs as a test of its own.
 */
#include "base/text/display.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ahu::text {
namespace {

struct DisplayCase {
  const char* name;
  std::string bytes;
  std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DisplayCase. A failure then names the row.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ShowsTheBytesSafely) {
  EXPECT_EQ(Displayed(GetParam().bytes), GetParam().shown);
}

// The NUL row gives its length, 3, because a string built from the bare literal would end at the
// NUL. The lambda makes each row's name part of the test's name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayTest,
    ::testing::Values(DisplayCase{"Plain", "T000001", "T000001"}, DisplayCase{"Empty", "", ""},
                      DisplayCase{"CarriageReturn", "A\r", "A\\x0D"},
                      // Text that types the escape itself is not taken for the byte.
                      DisplayCase{"TypedEscape", "A\\x0D", "A\\\\x0D"},
                      DisplayCase{"Backslash", "\\", "\\\\"},
                      DisplayCase{"BackslashBeforeAByte", "\\\n", "\\\\\\x0A"},
                      DisplayCase{"LineFeedCannotEndTheRecord", "a\nb", "a\\x0Ab"},
                      DisplayCase{"NulByte", std::string("a\0b", 3), "a\\x00b"},
                      DisplayCase{"LastControlByte", "\x1F", "\\x1F"},
                      DisplayCase{"Space", " ", " "}, DisplayCase{"Delete", "\x7F", "\\x7F"},
                      DisplayCase{"EscapeSequenceOfATerminal", "\x1b[31m", "\\x1B[31m"},
                      DisplayCase{"HighBytesUnchanged", "\x80\xFF", "\x80\xFF"},
                      DisplayCase{"Utf8Unchanged", "机组-1", "机组-1"}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

struct AbridgeCase {
  const char* name;
  std::string text;
  // Bound in bytes, not characters, on the quoted text alone; the `... (N bytes)` suffix comes on
  // top.
  size_t most;
  std::string shown;
};

void PrintTo(const AbridgeCase& c, std::ostream* os) { *os << c.name; }

class AbridgeTest : public ::testing::TestWithParam<AbridgeCase> {};

TEST_P(AbridgeTest, QuotesABoundedPrefixWithTheWholeLength) {
  const AbridgeCase& c = GetParam();
  EXPECT_EQ(Abridged(c.text, c.most), c.shown);
}

// In "ab" + kE + "cd", 6 bytes, a bound of 3 falls after the first byte of kE, so "ab" is left; a
// bound of 4 takes kE whole.
const std::string kE = "\xC3\xA9";             // é, two bytes
const std::string kEuro = "\xE2\x82\xAC";      // €, three bytes
const std::string kFace = "\xF0\x9F\x98\x80";  // four bytes

// The last row expects 257 for a text of kQuotedBytes + 1, so it also fixes kQuotedBytes at 256.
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
