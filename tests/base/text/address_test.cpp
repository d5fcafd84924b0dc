/*
 * Checks how an address text is split into host and port and how the two are joined again. The
 * split cases are rows of one table run through a single test body, which compares the error first
 * and the parts only on success. Two error messages and the joined forms are checked directly.
 */
#include "base/text/address.h"

#include <gtest/gtest.h>

namespace ahu::text {
namespace {

// For a row with an error, host and port are fillers that are never compared.
struct SplitCase {
  const char* name;
  std::string address;
  std::error_code error;
  std::string host;
  uint16_t port;
};

// GoogleTest finds this by argument-dependent lookup and shows it for a failing row in place of
// the raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name << " (" << c.address << ")"; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsOrNamesTheFault) {
  const auto& c = GetParam();
  HostPort hp;
  EXPECT_EQ(SplitHostPort(c.address, hp), c.error) << c.address;
  if (!c.error) {
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

// An empty host and port 0 are valid, and 65535 is the last port that fits. "::1:5000" is refused
// because the last colon could belong to the address or start the port. The lambda turns the row
// names into test names, so they must be unique and free of blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    ::testing::Values(
        SplitCase{"PortOnly", ":5000", {}, "", 5000},
        SplitCase{"Ipv4", "127.0.0.1:80", {}, "127.0.0.1", 80},
        SplitCase{"PortZero", "localhost:0", {}, "localhost", 0},
        SplitCase{"BracketedIpv6", "[::1]:65535", {}, "::1", 65535},
        SplitCase{"BracketedIpv6WithZone", "[fe80::1%lo]:1", {}, "fe80::1%lo", 1},
        SplitCase{"Ipv6WithoutBrackets", "::1:5000", AddressError::tooManyColons, "", 0},
        SplitCase{"Ipv6WithoutPort", "::1", AddressError::tooManyColons, "", 0},
        SplitCase{"NoClosingBracket", "[::1:5000", AddressError::missingBracket, "", 0},
        SplitCase{"NoOpeningBracket", "::1]:5000", AddressError::missingBracket, "", 0},
        SplitCase{"BracketInsideBrackets", "[a]b]:80", AddressError::missingBracket, "", 0},
        SplitCase{"TextAfterClosingBracket", "[::1]x:80", AddressError::missingBracket, "", 0},
        SplitCase{"EmptyBrackets", "[]:80", {}, "", 80},
        SplitCase{"NoPort", "127.0.0.1", AddressError::missingPort, "", 0},
        SplitCase{"EmptyPort", "host:", AddressError::invalidPort, "", 0},
        SplitCase{"PortTooLarge", "host:65536", AddressError::invalidPort, "", 0},
        SplitCase{"NegativePort", "host:-1", AddressError::invalidPort, "", 0},
        SplitCase{"PortWithLetters", "host:80x", AddressError::invalidPort, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressErrorTest, MessagesAreReadable) {
  EXPECT_EQ(std::error_code(AddressError::tooManyColons).message(), "too many colons in address");
  EXPECT_EQ(std::error_code(AddressError::missingPort).message(), "missing port in address");
}

// The host is given without brackets, as the split returns it, so they have to be put back: "::1"
// and 5000 give "[::1]:5000".
TEST(JoinHostPortTest, BracketsOnlyIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(JoinHostPort("::1", 5000), "[::1]:5000");
  EXPECT_EQ(JoinHostPort("", 7), ":7");
}

}  // namespace
}  // namespace ahu::text
