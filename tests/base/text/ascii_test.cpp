/*
 * Checks that case folding and caseless comparison touch the letters A to Z and a to z and leave
 * other bytes alone. One table gives a text with both of its folded forms, which also serve as
 * equal pairs for the comparison. A second table holds pairs with the expected verdict, mainly
 * near misses that a careless fold would call equal.
 */
#include "base/text/ascii.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ahu::text {
namespace {

struct FoldCase {
  const char* name;
  std::string text, lower, upper;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name << " (" << c.text << ")"; }

class FoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, ChangesOnlyAsciiLetters) {
  const FoldCase& c = GetParam();
  EXPECT_EQ(LowerAscii(c.text), c.lower);
  EXPECT_EQ(UpperAscii(c.text), c.upper);
  // The original stands on the left here and on the right below, so both sides of the comparison
  // get folded.
  EXPECT_TRUE(EqualsIgnoringAsciiCase(c.text, c.lower));
  EXPECT_TRUE(EqualsIgnoringAsciiCase(c.upper, c.text));
}

// A hex escape takes in as many hex digits as follow, so "\xFF" and "A" are separate literals;
// joined, they would read as one escape. The explicit length 3 in the last row keeps the text from
// ending at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, FoldTest,
    ::testing::Values(
        FoldCase{"Empty", "", "", ""},
        FoldCase{"Mixed", "Server.RunMode", "server.runmode", "SERVER.RUNMODE"},
        // The bytes next to the letter ranges: '@' 0x40, '[' 0x5B, '`' 0x60, '{' 0x7B.
        FoldCase{"NeighboursOfTheLetters", "@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        FoldCase{"DigitsAndBlanks", "Info 2\t", "info 2\t", "INFO 2\t"},
        // UTF-8 letters stay as they are: "Ä" and "é".
        FoldCase{"Utf8Unchanged", "\xC3\x84x\xC3\xA9", "\xC3\x84x\xC3\xA9", "\xC3\x84X\xC3\xA9"},
        FoldCase{"HighBytes",
                 std::string("\x80\xFF"
                             "A",
                             3),
                 std::string("\x80\xFF"
                             "a",
                             3),
                 std::string("\x80\xFF"
                             "A",
                             3)},
        FoldCase{"NulInside", std::string("a\0B", 3), std::string("a\0b", 3),
                 std::string("A\0B", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

struct EqualsCase {
  const char* name;
  std::string a, b;
  bool equal;
};

void PrintTo(const EqualsCase& c, std::ostream* os) {
  *os << c.name << " (" << c.a << " / " << c.b << ")";
}

class EqualsIgnoringAsciiCaseTest : public ::testing::TestWithParam<EqualsCase> {};

// Both orders are tried since the verdict must not depend on them: "fals" against "false" has to
// fail whichever is the shorter side.
TEST_P(EqualsIgnoringAsciiCaseTest, ComparesFoldedTexts) {
  const EqualsCase& c = GetParam();
  EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
  EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
}

// Folding by setting bit 0x20 alone would fail here: it turns '@' 0x40 into 0x60 and '[' 0x5B into
// 0x7B, making those pairs equal. The UTF-8 pair also differs by just that bit, 0x84 against 0xA4.
INSTANTIATE_TEST_SUITE_P(
    Pairs, EqualsIgnoringAsciiCaseTest,
    ::testing::Values(EqualsCase{"SameText", "false", "false", true},
                      EqualsCase{"OtherCase", "FaLsE", "false", true},
                      EqualsCase{"Prefix", "fals", "false", false},
                      EqualsCase{"OneLetterApart", "falsf", "false", false},
                      // '@' and '`' are 0x20 apart as 'A' and 'a' are, but are no letters.
                      EqualsCase{"NotLettersThirtyTwoApart", "@", "`", false},
                      EqualsCase{"BracketAndBrace", "[", "{", false},
                      EqualsCase{"Utf8CaseIsNotFolded", "\xC3\x84", "\xC3\xA4", false},
                      EqualsCase{"BothEmpty", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ahu::text
