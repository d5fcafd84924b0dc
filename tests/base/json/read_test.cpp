/*
 * Checks the reader that takes the first JSON value from a text and ignores what follows it. The
 * cases cover the value read, the reason given on failure, the choice of number type and the
 * nesting limit. Each call fills a value and an error string passed in by the test, and its bool
 * result tells which of them to look at.
 */
#include "base/json/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ahu::json::ReadFirstValue;
using ahu::json::ReadOptions;
using nlohmann::json;

// The innermost array is empty, so the depth is exactly the number of opening brackets.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadFirstValue, ReadsOneValueAndNothingAfterIt) {
  struct Row {
    std::string text;
    json value;
  };
  // In the expected values a brace list of pairs that start with a string builds an object, so
  // {{"a", 1}} is {"a":1}, while {1} is the array [1].
  const std::vector<Row> table = {
      {"{\"a\":[1,\"x\",null,true]}", {{"a", {1, "x", nullptr, true}}}},
      {" \r\n\t{\"a\":1}", {{"a", 1}}},
      {"{\"a\":1}} not json at all {", {{"a", 1}}},
      {"[1][2]", {1}},
      {"\"text\"tail", "text"},
      {"null", nullptr},
      {"{\"a\":1,\"a\":2}", {{"a", 2}}},  // a repeated key: the last one
  };
  for (const auto& row : table) {
    json value;
    std::string error;
    ASSERT_TRUE(ReadFirstValue(row.text, value, error)) << row.text << ": " << error;
    EXPECT_EQ(value, row.value) << row.text;
  }
}

TEST(ReadFirstValue, NoValueGivesTheDecodersReason) {
  for (const char* text : {"", "   ", "hello", "{\"a\":", "[1,]", "{'a':1}"}) {
    // The preset value shows that a failed read leaves the caller's value untouched.
    json value = "unchanged";
    std::string error;
    EXPECT_FALSE(ReadFirstValue(text, value, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    // The JSON library starts its exception texts with this tag; the reason must come without it.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    EXPECT_EQ(value, "unchanged") << text;
  }
}

// The decoder's reason quotes the token it stopped at; from the network that can be a
// string of megabytes that never ends. The reason keeps its start and the length.
TEST(ReadFirstValue, TheReasonQuotesABoundedPartOfTheText) {
  struct Row {
    const char* name;
    std::string text;
    const char* says;  // the part of the reason that tells what is wrong
  };
  const std::vector<Row> table = {
      {"unterminated string", "{\"a\":\"" + std::string(1 << 20, 'x'), "missing closing quote"},
      {"number too large", "[" + std::string(1 << 20, '1') + "]", "number overflow"},
      {"control byte in a long string", "[\"" + std::string(1 << 20, 'x') + "\x01\"]",
       "must be escaped"},
  };
  for (const auto& row : table) {
    json value;
    std::string error;
    ASSERT_FALSE(ReadFirstValue(row.text, value, error)) << row.name;
    // Every input is over a million bytes, so a reason that quoted its token whole would far
    // exceed this bound.
    EXPECT_LE(error.size(), 300u) << row.name;
    EXPECT_NE(error.find(row.says), std::string::npos) << row.name << ": " << error;
    EXPECT_TRUE(error.ends_with(" bytes)")) << row.name << ": " << error;
  }
}

TEST(ReadFirstValue, NumbersAsDoublesOrAsTheyAre) {
  const std::string text = "[5,-3,18446744073709551615,2.5]";
  json kept, doubles;
  std::string error;
  ASSERT_TRUE(ReadFirstValue(text, kept, error));
  // 18446744073709551615 is 2^64 - 1, too large for int64_t, so it is kept as unsigned; as a
  // double it rounds to 2^64.
  ASSERT_TRUE(ReadFirstValue(text, doubles, error, ReadOptions{.numbersAsDoubles = true}));
  EXPECT_TRUE(kept[0].is_number_integer());
  EXPECT_EQ(kept[1].get<int64_t>(), -3);
  EXPECT_TRUE(kept[2].is_number_unsigned());
  // The type needs its own check because the library compares 5 and 5.0 as equal, so the
  // comparison below would pass without any conversion.
  for (const json& n : doubles) EXPECT_TRUE(n.is_number_float()) << n;
  EXPECT_EQ(doubles, json({5.0, -3.0, 18446744073709551615.0, 2.5}));
}

TEST(ReadFirstValue, NestingIsBoundedAsItIsRead) {
  struct Row {
    size_t limit;
    std::string text;
    bool ok;
  };
  // Arrays and objects both count as levels, scalars do not: [[{"a":1}]] is three deep, and an
  // empty array in place of the 1 makes it four. The last text never closes its brackets, yet must
  // fail for its depth and not for its missing end.
  const std::vector<Row> table = {
      {3, "[[[1]]]", true},
      {3, "[[{\"a\":1}]]", true},
      {3, "[[[[1]]]]", false},
      {3, "[[{\"a\":[]}]]", false},
      {512, Nested(512), true},
      {512, Nested(513), false},
      {512, std::string(1 << 20, '['), false},
  };
  for (const auto& row : table) {
    json value;
    std::string error;
    EXPECT_EQ(ReadFirstValue(row.text, value, error, ReadOptions{.maxDepth = row.limit}), row.ok)
        << row.limit << " " << row.text.substr(0, 20);
    if (!row.ok) {
      EXPECT_EQ(error, "exceeded maximum nesting depth");
    }
  }
}

}  // namespace
