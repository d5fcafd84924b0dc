// The list of addresses and ranges behind Server.ProxyFrom: what it reads, what it
// refuses, and which peers it takes in.
#include "base/tcp/address_ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ahu::tcp {
namespace {

using ::testing::HasSubstr;

TEST(AddressRanges, APeerIsInTheListWhenAnEntryCoversIt) {
  const struct {
    const char* list;
    std::vector<const char*> in;
    std::vector<const char*> out;
  } cases[] = {
      {"192.0.2.10", {"192.0.2.10"}, {"192.0.2.11", "192.0.2.1", "::ffff:192.0.2.11", ""}},
      {"10.0.0.0/8, 192.168.4.0/22",
       {"10.0.0.1", "10.255.255.255", "192.168.4.0", "192.168.7.255", "::ffff:10.1.2.3"},
       {"11.0.0.0", "9.255.255.255", "192.168.8.0", "192.168.3.255"}},
      {"198.51.100.128/25", {"198.51.100.128", "198.51.100.255"}, {"198.51.100.127"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "::ffff:1.2.3.4"}, {"::1", "2001:db8::1"}},
      {"2001:db8::/32  [::1]",
       {"2001:db8::1", "[2001:db8:ffff::9]", "::1", "[::1]", "2001:DB8::5"},
       {"2001:db9::1", "::2", "127.0.0.1", "2001:db8::1:5000x"}},
      {"fe80::/10", {"fe80::1%eth0", "febf::1"}, {"fec0::1"}},
      // A mapped entry is its IPv4 address, so that either way of writing it works.
      {"::ffff:203.0.113.0/120", {"203.0.113.7", "::ffff:203.0.113.8"}, {"203.0.114.1"}},
      // An IPv4 range never takes an IPv6 address whose bytes happen to agree.
      {"0.0.0.0/8", {"0.1.2.3"}, {"::1", "::"}},
      {"", {}, {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    AddressRanges ranges;
    ASSERT_EQ(AddressRanges::Parse(c.list, ranges), "") << c.list;
    for (const char* host : c.in) EXPECT_TRUE(ranges.Contains(host)) << c.list << " / " << host;
    for (const char* host : c.out) EXPECT_FALSE(ranges.Contains(host)) << c.list << " / " << host;
  }
}

TEST(AddressRanges, SeparatorsAreCommasOrBlanks) {
  for (const char* list : {"10.0.0.1,10.0.0.2", "10.0.0.1 10.0.0.2", " 10.0.0.1 ,\t10.0.0.2, ",
                           "10.0.0.1,,10.0.0.2\n"}) {
    AddressRanges ranges;
    ASSERT_EQ(AddressRanges::Parse(list, ranges), "") << list;
    EXPECT_EQ(ranges.Size(), 2u) << list;
    EXPECT_TRUE(ranges.Contains("10.0.0.2")) << list;
  }
}

// A list that is no list is refused whole, naming the entry: a balancer's address
// mistyped must not leave the port open to every header, nor trust more than was meant.
TEST(AddressRanges, ABadEntryIsNamed) {
  const struct {
    const char* list;
    const char* error;
  } cases[] = {
      {"10.0.0.1, balancer.example.com", "balancer.example.com is not an IP address or a range"},
      {"10.0.0.256", "10.0.0.256 is not an IP address or a range"},
      {"10.0.0.1/33", "10.0.0.1/33: the prefix length must be 0 to 32"},
      {"2001:db8::/129", "2001:db8::/129: the prefix length must be 0 to 128"},
      {"10.0.0.0/", "10.0.0.0/: the prefix length must be 0 to 32"},
      {"10.0.0.0/08", "the prefix length must be 0 to 32"},
      {"10.0.0.0/-1", "the prefix length must be 0 to 32"},
      {"10.0.0.0/8x", "the prefix length must be 0 to 32"},
      {"10.0.0.5/8", "10.0.0.5/8 has bits set beyond its prefix: the range is 10.0.0.0/8"},
      {"2001:db8::1/32", "has bits set beyond its prefix: the range is 2001:db8::/32"},
      {"::ffff:10.0.0.0/64", "an IPv4-mapped range needs /96 or more"},
      {"fe80::1%eth0", "is not an IP address or a range"},
      {"[::1", "[::1 is not an IP address or a range"},
      {"*", "* is not an IP address or a range"},
  };
  for (const auto& c : cases) {
    AddressRanges ranges;
    ASSERT_EQ(AddressRanges::Parse("192.0.2.1", ranges), "");
    EXPECT_THAT(AddressRanges::Parse(c.list, ranges), HasSubstr(c.error)) << c.list;
    EXPECT_TRUE(ranges.Contains("192.0.2.1")) << c.list << ": the list before stays";
  }
}

}  // namespace
}  // namespace ahu::tcp
