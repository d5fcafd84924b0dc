// The printable form of an identifier in the log: every form stands for one identifier.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/client.h"

namespace ahu::server {
namespace {

struct IdCase {
  const char* name;
  std::string id;
  std::string printed;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class PrintableIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(PrintableIdTest, ShowsTheBytesSafely) {
  EXPECT_EQ(PrintableId(GetParam().id), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrintableIdTest,
    ::testing::Values(IdCase{"Plain", "T000001", "T000001"}, IdCase{"Empty", "", ""},
                      IdCase{"CarriageReturn", "A\r", "A\\x0D"},
                      // A terminal that types the escape itself is not taken for the byte.
                      IdCase{"TypedEscape", "A\\x0D", "A\\\\x0D"},
                      IdCase{"Backslash", "\\", "\\\\"},
                      IdCase{"BackslashBeforeAByte", "\\\n", "\\\\\\x0A"},
                      IdCase{"LineFeedCannotEndTheRecord", "a\nb", "a\\x0Ab"},
                      IdCase{"NulByte", std::string("a\0b", 3), "a\\x00b"},
                      IdCase{"LastControlByte", "\x1F", "\\x1F"}, IdCase{"Space", " ", " "},
                      IdCase{"Delete", "\x7F", "\\x7F"},
                      IdCase{"EscapeSequenceOfATerminal", "\x1b[31m", "\\x1B[31m"},
                      IdCase{"Utf8Unchanged", "机组-1", "机组-1"}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return info.param.name; });

// Identifiers that differ print differently, whatever bytes they hold.
TEST(PrintableId, DistinctIdentifiersPrintDistinctly) {
  const std::string ids[] = {"A\r",   "A\\x0D", "A\\\r", "A\\\\x0D", "A\\", "A\\\\",
                             "\\x5C", "\\",     "\x01",  "\\x01",    "x01"};
  for (const auto& a : ids) {
    for (const auto& b : ids) {
      if (a == b) continue;
      EXPECT_NE(PrintableId(a), PrintableId(b)) << PrintableId(a);
    }
  }
}

}  // namespace
}  // namespace ahu::server
