#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/config/config.h"
#include "tests/base/config/fixture.h"

namespace ahu::config {
namespace {

using namespace ahu::testing;

class LookupTest : public ConfigTest {
 protected:
  // The base must run first: it creates work_, which is empty until then, and resets the reader.
  void SetUp() override {
    ConfigTest::SetUp();
    // "Server" and "server" differ only in case, so a lookup that ignored case would mix them up.
    WriteFile(work_ / "config.json", R"({
      "Server": {"Addr": "0.0.0.0", "Port": 9000, "Tls": {"Ca": "ca.pem"}},
      "server": {"Lower": "yes"},
      "B": {"off": "off", "no": "no", "zero": "0", "FALSE": "FALSE", "empty": "",
            "False": "False", "OFF": "OFF", "yes": "yes", "on": "on", "true": "true",
            "one": "1", "blank": " ", "nullv": null, "num0": 0, "num1": 1, "float0": 0.0,
            "neg": -2, "bt": true, "bf": false, "table": {"x": 1}, "arr": []},
      "I": {"frac": 3.7, "negfrac": -3.7, "text": "8080", "negtext": "-12",
            "plus": "+5", "ftext": "3.7", "exp": "1e2", "junk": "12ab", "word": "abc",
            "big": 1e30, "unsigned": 18446744073709551615, "bt": true, "space": " 1",
            "hugetext": "99999999999999999999", "table": {"x": 1}, "inftext": "inf",
            "octal": "010", "hex": "0x10"},
      "T": {"int": 42, "neg": -7, "half": 2.5, "large": 1e20, "bt": true, "bf": false,
            "table": {"b": [1, "x"]}, "nullv": null}
    })");
  }
};

TEST_F(LookupTest, DottedPathsMatchExactly) {
  EXPECT_EQ(GetString("Server.Addr"), "0.0.0.0");
  EXPECT_EQ(GetString("Server.Tls.Ca"), "ca.pem");
  EXPECT_EQ(GetString("server.Lower"), "yes");
  // A table spelt "server" does not answer for "Server", nor a key of another case.
  EXPECT_EQ(GetString("server.Addr"), "");
  EXPECT_EQ(GetString("Server.addr"), "");
  EXPECT_EQ(GetString("SERVER.Addr"), "");
  // A path cannot go on through a plain value: Port is a number and Ca below is a text, so both
  // give the empty text.
  EXPECT_EQ(GetString("Server.Port.X"), "");
  EXPECT_EQ(GetString("Server.Tls.Ca.X"), "");
  EXPECT_EQ(GetString("Server."), "");
  EXPECT_EQ(GetString(""), "");
  EXPECT_EQ(GetInt("Server.Missing"), 0);
  EXPECT_FALSE(GetBool("Nope.Nope"));
}

TEST_F(LookupTest, Booleans) {
  struct Row {
    const char* key;
    bool value;
  };
  // A text is off when it is empty or one of the off words listed here. A single blank is neither,
  // so it is on. Tables and arrays are on, even the empty array.
  const std::vector<Row> table = {
      {"B.off", false},   {"B.no", false},     {"B.zero", false}, {"B.FALSE", false},
      {"B.empty", false}, {"B.False", false},  {"B.OFF", false},  {"B.nullv", false},
      {"B.num0", false},  {"B.float0", false}, {"B.bf", false},   {"B.absent", false},
      {"B.yes", true},    {"B.on", true},      {"B.true", true},  {"B.one", true},
      {"B.blank", true},  {"B.num1", true},    {"B.neg", true},   {"B.bt", true},
      {"B.table", true},  {"B.arr", true},
  };
  for (const auto& row : table) EXPECT_EQ(GetBool(row.key), row.value) << row.key;
  // A switch that is on unless turned off: only an absent key or a null reads otherwise.
  for (const auto& row : table) {
    const bool absent =
        std::string_view(row.key) == "B.absent" || std::string_view(row.key) == "B.nullv";
    // With a default of true, B.absent turns true, but B.empty stays false, because an empty text
    // counts as a given value.
    EXPECT_EQ(GetBool(row.key, true), absent || row.value) << row.key;
    EXPECT_EQ(GetBool(row.key, false), row.value) << row.key;
  }
}

TEST_F(LookupTest, Integers) {
  // Values too large for int64_t stop at this bound: 1e30, 18446744073709551615 and the text of
  // twenty nines all give 9223372036854775807.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    const char* key;
    int64_t value;
  };
  // Text is read as a decimal integer, not as the record mapping reads it ("010", "0x10").
  const std::vector<Row> table = {
      {"Server.Port", 9000}, {"I.frac", 3},    {"I.negfrac", -3},    {"I.text", 8080},
      {"I.negtext", -12},    {"I.plus", 5},    {"I.ftext", 3},       {"I.exp", 100},
      {"I.junk", 0},         {"I.word", 0},    {"I.big", kMax},      {"I.unsigned", kMax},
      {"I.bt", 1},           {"I.space", 0},   {"I.hugetext", kMax}, {"I.table", 0},
      {"I.absent", 0},       {"I.inftext", 0}, {"I.octal", 10},      {"I.hex", 0},
  };
  // Fractions are cut toward zero, so -3.7 gives -3. A text must be a number from its first
  // character to its last: "1e2" gives 100, but "12ab" gives 0, not 12, and " 1" gives 0 for its
  // leading blank.
  for (const auto& row : table) EXPECT_EQ(GetInt(row.key), row.value) << row.key;
}

// Values that are not texts are written out: 1e20 in full digits without an exponent, a table as
// JSON without spaces. Null and an absent key both give the empty text, so the result cannot tell
// them apart.
TEST_F(LookupTest, Texts) {
  struct Row {
    const char* key;
    const char* value;
  };
  const std::vector<Row> table = {
      {"T.int", "42"},
      {"T.neg", "-7"},
      {"T.half", "2.5"},
      {"T.large", "100000000000000000000"},
      {"T.bt", "true"},
      {"T.bf", "false"},
      {"T.table", R"({"b":[1,"x"]})"},
      {"T.nullv", ""},
      {"T.absent", ""},
  };
  for (const auto& row : table) EXPECT_EQ(GetString(row.key), row.value) << row.key;
}

}  // namespace
}  // namespace ahu::config
