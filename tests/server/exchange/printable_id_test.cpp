// The printable form of an identifier in the log: every form stands for one identifier.
// (The escaping itself, byte by byte: tests/base/text/display_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "server/client.h"

namespace ahu::server {
namespace {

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
