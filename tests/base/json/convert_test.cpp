/*
 * Pins how JSON values convert to 16-bit and 64-bit integers, doubles, bools and text, and how a
 * double is spelled in two number formats. Nearly all checks are rows of a table, an input beside
 * its expected result, that a loop feeds to the converter, so a new rule is usually one more row.
 * The tests share just the limit constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/json.h"

namespace {

using nlohmann::json;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Uint16Case {
  json in;
  uint16_t out;
};

TEST(ToUint16, Rules) {
  // Out-of-range numbers wrap here instead of stopping at a limit. -3.7 truncates to -3, and 65536
  // - 3 = 65533. 1e300 as a double is a multiple of 65536, so its low 16 bits are 0.
  const Uint16Case cases[] = {
      // numbers: truncated toward zero, then the low 16 bits
      {-1, 65535},
      {65535, 65535},
      {65536, 0},
      {65537, 1},
      {3.7, 3},
      {-3.7, 65533},
      {65536.9, 0},
      {1e300, 0},
      {-1e300, 0},
      {kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
      {std::numeric_limits<uint64_t>::max(), 65535},
      {kMin, 0},
      {true, 1},
      {false, 0},
      // strings
      {"0x10", 16},
      {"0X1f", 31},
      {"0x", 0},
      {"0xZZ", 0},
      {"017", 15},
      {"0", 0},
      {"08", 8},  // not all octal: decimal
      {"42", 42},
      {"100000000000000000001", 1},  // 10^20 + 1: low bits exact even beyond 64 bits
      {"3.7", 3},
      {"1e2", 100},
      {".5", 0},
      {"-1", 65535},  // only as a floating-point text
      {"abc", 0},
      {"", 0},
      {" 5", 0},
      {"5x", 0},
      // nothing to convert
      {nullptr, 0},
      {json::object({{"a", 1}}), 0},
      {json::array({7}), 0},
  };
  // dump() writes NaN and the infinities as null, so a failure in one of those rows is reported as
  // "null".
  for (const auto& c : cases) {
    EXPECT_EQ(ahu::json::ToUint16(c.in), c.out) << c.in.dump();
  }
}

struct Int64Case {
  json in;
  int64_t out;
};

TEST(ToInt64, Rules) {
  // Unlike the 16-bit conversion, this one saturates: 1e300 gives kMax and -1e300 gives kMin. A
  // text may carry one sign before its prefix, so "-017" is octal 17, negated: -(8 + 7) = -15. A
  // second sign makes the text 0.
  const Int64Case cases[] = {
      {-5, -5},
      {2.9, 2},
      {-2.9, -2},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775807.0, kMax},  // 2^63 after rounding
      {kNaN, 0},
      {kInf, kMax},
      {std::numeric_limits<uint64_t>::max(), kMax},
      {true, 1},
      {false, 0},
      {"-5", -5},
      {"+7", 7},
      {"-0x10", -16},
      {"+0X10", 16},
      {"-017", -15},
      {"089", 89},
      {"+3.9", 3},
      {"-3.9", -3},
      {"-1e2", -100},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"1000000000000000000000000", kMax},
      {"1e300", kMax},
      {"+-5", 0},
      {"--5", 0},
      {"-", 0},
      {"abc", 0},
      {nullptr, 0},
      {json::object(), 0},
      {json::array({1}), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ahu::json::ToInt64(c.in), c.out) << c.in.dump();
  }
}

struct TextCase {
  json in;
  std::string out;
};

TEST(ToText, Rules) {
  // Null is empty text on its own but stays null inside an array. Object keys come out sorted, and
  // "<" is escaped within nested JSON.
  const TextCase cases[] = {
      {"x y", "x y"},
      {"", ""},
      {3, "3"},
      {-7, "-7"},
      {3.0, "3"},
      {2.5, "2.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {18446744073709551615u, "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
      {json::parse(R"({"b":[1,"<"],"a":2.5})"), R"({"a":2.5,"b":[1,"\u003c"]})"},
      {json::array({1, "x", nullptr}), R"([1,"x",null])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ahu::json::ToText(c.in), c.out) << c.in.dump();
  }
}

TEST(ToDoubleAndBool, Rules) {
  EXPECT_EQ(ahu::json::ToDouble(json(2.5)), 2.5);
  EXPECT_EQ(ahu::json::ToDouble(json("0x10")), 16);
  EXPECT_EQ(ahu::json::ToDouble(json("-1.5e1")), -15);
  EXPECT_EQ(ahu::json::ToDouble(json("x")), 0);
  EXPECT_EQ(ahu::json::ToDouble(json(true)), 1);

  // The words for false match in any letter case. A container counts by whether it has elements,
  // so [0] is true although 0 alone is false.
  const std::pair<json, bool> bools[] = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {0.0, false},
      {"yes", true},
      {"", false},
      {"0", false},
      {"No", false},
      {"OFF", false},
      {"False", false},
      {nullptr, false},
      {json::object(), false},
      {json::array({0}), true},
  };
  for (const auto& [in, out] : bools) EXPECT_EQ(ahu::json::ToBool(in), out) << in.dump();
}

TEST(NumberTexts, PlainAndGeneralForms) {
  // The plain form never takes an exponent. The general form does from 1e6 upward and below
  // 0.0001, yet keeps all digits: 1234567 becomes 1.234567e+06, not a value rounded to six digits.
  const std::tuple<double, std::string, std::string> cases[] = {
      // value, PlainNumber, GeneralNumber
      {5, "5", "5"},
      {2.5, "2.5", "2.5"},
      {123456, "123456", "123456"},
      {1e6, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {-0.0, "-0", "-0"},
      {kNaN, "NaN", "NaN"},
      {kInf, "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf"},
  };
  for (const auto& [v, plain, general] : cases) {
    EXPECT_EQ(ahu::json::PlainNumber(v), plain) << v;
    EXPECT_EQ(ahu::json::GeneralNumber(v), general) << v;
  }
}

}  // namespace
