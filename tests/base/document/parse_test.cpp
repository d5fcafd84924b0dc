#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/document/document.h"
#include "tests/support/alloc/alloc.h"

namespace ahu::document {
namespace {

using nlohmann::json;

TEST(FormatTest, FromExtension) {
  EXPECT_EQ(FormatFromExtension("toml"), Format::Toml);
  EXPECT_EQ(FormatFromExtension(".TOML"), Format::Toml);
  EXPECT_EQ(FormatFromExtension("yaml"), Format::Yaml);
  EXPECT_EQ(FormatFromExtension("yml"), Format::Yaml);
  EXPECT_EQ(FormatFromExtension("Json"), Format::Json);
  EXPECT_EQ(FormatFromExtension("ini"), Format::Ini);
  EXPECT_EQ(FormatFromExtension(".xml"), Format::Xml);
  EXPECT_EQ(FormatFromExtension(""), std::nullopt);
  EXPECT_EQ(FormatFromExtension("cfg"), std::nullopt);
  EXPECT_EQ(FormatFromExtension("tom"), std::nullopt);
}

json Tree(std::string_view text, Format format) {
  Parsed p = Parse(text, format);
  EXPECT_EQ(p.error, "") << text;
  return p.value;
}

TEST(ParseTest, Toml) {
  auto v = Tree(R"(
top = "t"
[Server]
RunMode = "DEBUG"
Port = 9000
Ratio = 2.5
On = true
List = [1, "two"]
[Server.Tls]
Ca = "ca.pem"
[Dates]
Day = 2024-05-06
)",
                Format::Toml);
  EXPECT_EQ(v, json::parse(R"({"top":"t","Server":{"RunMode":"DEBUG","Port":9000,"Ratio":2.5,
      "On":true,"List":[1,"two"],"Tls":{"Ca":"ca.pem"}},"Dates":{"Day":"2024-05-06"}})"));
  EXPECT_TRUE(v["Server"]["Port"].is_number_integer());
}

TEST(ParseTest, YamlTypesPlainScalarsAndKeepsQuotedOnesText) {
  auto v = Tree(R"(
Server:
  RunMode: debug
  Port: 9000
  Quoted: "9000"
  Single: '007'
  Hex: 0x1F
  Ratio: 2.5
  On: true
  Yes: yes
  Empty:
  Tilde: ~
  Code: 12ab
Numbers: [-5, +7, 0o17, 1e3, .5, 5., 1.2.3, +-1, 0x, 1e, 99999999999999999999]
List: [1, two]
)",
                Format::Yaml);
  EXPECT_EQ(v, json::parse(R"({"Server":{"RunMode":"debug","Port":9000,"Quoted":"9000",
      "Single":"007","Hex":31,"Ratio":2.5,"On":true,"Yes":"yes","Empty":null,"Tilde":null,
      "Code":"12ab"},"List":[1,"two"],
      "Numbers":[-5,7,15,1000.0,0.5,5.0,"1.2.3","+-1","0x","1e",99999999999999999999]})"));
}

TEST(ParseTest, YamlScalarDocument) {
  EXPECT_EQ(Tree("hello", Format::Yaml), json("hello"));
  EXPECT_EQ(Tree("", Format::Yaml), json(nullptr));
}

TEST(ParseTest, Json) {
  EXPECT_EQ(Tree(R"({"Server":{"Port":9000,"Addr":"::1"},"a":[true,null]})", Format::Json),
            json::parse(R"({"Server":{"Port":9000,"Addr":"::1"},"a":[true,null]})"));
}

TEST(ParseTest, IniSectionsBecomeTablesAndValuesText) {
  auto v = Tree(R"(
top = 1
; comment
[Server]
RunMode = DEBUG
Port = 9000
[Nimbra]
Debug = off
)",
                Format::Ini);
  EXPECT_EQ(v, json::parse(R"({"top":"1","Server":{"RunMode":"DEBUG","Port":"9000"},
      "Nimbra":{"Debug":"off"}})"));
}

TEST(ParseTest, XmlRootChildrenBecomeKeys) {
  auto v = Tree(R"(<?xml version="1.0"?>
<config>
  <Server>
    <RunMode> DEBUG </RunMode>
    <Port>9000</Port>
    <Empty/>
    <Note><![CDATA[ a < b ]]></Note>
  </Server>
  <Peer>one</Peer>
  <Peer>two</Peer>
  <Peer>three</Peer>
</config>)",
                Format::Xml);
  EXPECT_EQ(v, json::parse(R"({"Server":{"RunMode":"DEBUG","Port":"9000","Empty":"",
      "Note":" a < b "},"Peer":["one","two","three"]})"));
}

TEST(ParseTest, ByteOrderMarkIsSkippedInEveryFormat) {
  struct Row {
    Format format;
    const char* text;
  };
  const std::vector<Row> table = {
      {Format::Toml, "[S]\nA = \"x\"\n"},      {Format::Yaml, "S:\n  A: x\n"},
      {Format::Json, R"({"S":{"A":"x"}})"},    {Format::Ini, "[S]\nA = x\n"},
      {Format::Xml, "<c><S><A>x</A></S></c>"},
  };
  for (const auto& row : table) {
    auto v = Tree(std::string("\xEF\xBB\xBF") + row.text, row.format);
    EXPECT_EQ(v, json::parse(R"({"S":{"A":"x"}})")) << row.text;
  }
}

TEST(ParseTest, FailuresGiveNullAndTheParsersReason) {
  struct Row {
    Format format;
    const char* text;
    const char* reasonPart;
  };
  const std::vector<Row> table = {
      {Format::Toml, "[Server\nPort = 1\n", "line 1"},
      {Format::Yaml, "a: [1, 2\n", "line"},
      {Format::Json, R"({"a": })", "parse error"},
      {Format::Ini, "[Server]\nno separator here\n", "line 2"},
      {Format::Xml, "<config><a></config>", "offset"},
      {Format::Xml, "just text", "document element"},
  };
  for (const auto& row : table) {
    Parsed p = Parse(row.text, row.format);
    EXPECT_TRUE(p.value.is_null()) << row.text;
    EXPECT_NE(p.error.find(row.reasonPart), std::string::npos) << row.text << ": " << p.error;
  }
}

// The reason is logged, and the configuration file holds the product key: where a parser
// would quote the text it could not read, the reason leaves it out and keeps the place.
TEST(ParseTest, AReasonNamesThePlaceButNeverQuotesTheText) {
  const struct {
    const char* name;
    Format format;
    std::string text;
    std::string quoted;  // what the parser's own reason quotes
    std::string place;
  } cases[] = {
      {"JSON, a line feed in a string", Format::Json,
       "{\"Nimbra\":{\"ProductKey\":\"pk-SECRET-1\n\"}}", "pk-SECRET-1", "line 2, column 0"},
      {"JSON, an unknown escape", Format::Json, R"({"ProductKey":"pk-SECRET-1\q"})", "pk-SECRET-1",
       "line 1, column 28"},
      {"TOML, an unquoted number beyond 64 bits", Format::Toml,
       "[Nimbra]\nProductKey = 123456789012345678901234567890\n", "123456789012345678901234567890",
       "line 2"},
      {"YAML, an unknown escape", Format::Yaml, "Nimbra:\n  ProductKey: \"pk\\Zk\"\n",
       "character: Z", "line 2"},
      {"YAML, an escape beyond Unicode", Format::Yaml, "Nimbra:\n  ProductKey: \"pk\\U0012ABCD\"\n",
       "1223629", "line 2"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.text, c.format);
    EXPECT_TRUE(p.value.is_null()) << c.name;
    EXPECT_EQ(p.error.find(c.quoted), std::string::npos) << c.name << ": " << p.error;
    EXPECT_NE(p.error.find(c.place), std::string::npos) << c.name << ": " << p.error;
  }
}

TEST(ParseTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  auto nest = [](int depth, std::string_view open, std::string_view close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += "1";
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  struct Row {
    Format format;
    std::string text;
  };
  const std::vector<Row> table = {
      {Format::Xml, "<r>" + nest(200000, "<a>", "</a>") + "</r>"},
      {Format::Yaml, nest(1500, "[", "]")},
      {Format::Json, nest(200000, "[", "]")},
      {Format::Toml, "a = " + nest(200000, "[", "]")},
  };
  for (const auto& row : table) {
    Parsed p = Parse(row.text, row.format);
    EXPECT_TRUE(p.value.is_null()) << row.text.substr(0, 20);
    EXPECT_FALSE(p.error.empty()) << row.text.substr(0, 20);
  }
  // Moderate nesting is fine.
  EXPECT_EQ(Parse(nest(50, "[", "]"), Format::Yaml).error, "");
  EXPECT_EQ(Parse("<r>" + nest(50, "<a>", "</a>") + "</r>", Format::Xml).error, "");
}

std::string Repeat(std::string_view part, int times, std::string_view separator) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// Every format allows 256 levels of tables, arrays and objects, the root included, and
// refuses the 257th.
TEST(ParseTest, NestingLimitIsTheSameInEveryFormat) {
  auto nest = [](size_t depth, std::string_view open, std::string_view inner,
                 std::string_view close) {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (size_t i = 0; i < depth; ++i) out += close;
    return out;
  };
  // XML: each element named twice in its table makes an array, a level of its own.
  auto repeated = [](size_t levels) {
    std::string inner = "<b>1</b>";
    for (size_t i = 0; i < levels; ++i) inner = "<a>" + inner + "</a><a/>";
    return "<r>" + inner + "</r>";
  };
  struct Row {
    const char* name;
    Format format;
    std::string within, beyond;
  };
  const std::vector<Row> table = {
      {"JSON arrays", Format::Json, nest(256, "[", "", "]"), nest(257, "[", "", "]")},
      {"JSON objects", Format::Json, nest(256, "{\"a\":", "1", "}"),
       nest(257, "{\"a\":", "1", "}")},
      {"YAML flow", Format::Yaml, nest(256, "[", "", "]"), nest(257, "[", "", "]")},
      {"TOML keys", Format::Toml, Repeat("a", 256, ".") + "=1", Repeat("a", 257, ".") + "=1"},
      {"TOML arrays", Format::Toml, "a=" + nest(255, "[", "", "]"), "a=" + nest(256, "[", "", "]")},
      {"XML elements", Format::Xml, "<r>" + nest(256, "<a>", "1", "</a>") + "</r>",
       "<r>" + nest(257, "<a>", "1", "</a>") + "</r>"},
      {"XML repeated names", Format::Xml, repeated(127), repeated(128)},
  };
  for (const auto& row : table) {
    EXPECT_EQ(Parse(row.within, row.format).error, "") << row.name;
    EXPECT_EQ(Parse(row.beyond, row.format).error, "nesting deeper than 256 levels") << row.name;
  }
}

// The parser recurses once per part of a dotted key or table header, and so does the
// tree it builds: such texts are refused before the parser sees them.
TEST(ParseTest, TomlDeeperThanTheLimitIsRefused) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::string deep = Repeat("a", 20000, ".");  // 40 KB
  const std::vector<Row> table = {
      {"dotted key", deep + " = 1\n"},
      {"table header", "[" + deep + "]\nx = 1\n"},
      {"array of tables", "[[" + deep + "]]\n"},
      {"dotted key in an inline table", "x = {" + deep + " = 1}\n"},
      {"blanks around the dots", Repeat("a", 300, " . ") + " = 1\n"},
      {"quoted parts", Repeat("\"a\"", 150, ".") + "." + Repeat("'b'", 150, ".") + " = 1\n"},
      {"header and key together",
       "[" + Repeat("a", 200, ".") + "]\n" + Repeat("b", 100, ".") + " = 1\n"},
      {"inline tables inside each other",
       "x = " + Repeat("{" + Repeat("a", 100, "."), 3, " = ") + " = 1" + std::string(3, '}')},
      {"arrays around an inline table", "x = " + std::string(100, '[') + "{" +
                                            Repeat("a", 200, ".") + " = 1}" +
                                            std::string(100, ']')},
      {"after a multi-line string", "s = \"\"\"x\"\"\"\"\n" + deep + " = 1\n"},
      {"one part too many", Repeat("a", 257, ".") + " = 1\n"},
      {"one header part too many", "[" + Repeat("a", 256, ".") + "]\nb = 1\n"},
      {"one array of tables too many", "[[" + Repeat("a", 255, ".") + "]]\nb = 1\n"},
  };
  for (const auto& row : table) {
    Parsed p = Parse(row.text, Format::Toml);
    EXPECT_TRUE(p.value.is_null()) << row.name;
    EXPECT_EQ(p.error, "nesting deeper than 256 levels") << row.name;
  }
}

// The depth of a tree along its first entries, the root counting as one.
size_t FirstPathDepth(const json& root) {
  size_t depth = 0;
  for (const json* v = &root; v != nullptr; ++depth) {
    v = v->is_structured() && !v->empty() ? &*v->begin() : nullptr;
  }
  return depth;
}

// What only looks deep: dots and brackets in strings and comments, and in values.
TEST(ParseTest, TomlDepthCountsOnlyKeysTablesAndContainers) {
  struct Row {
    const char* name;
    std::string text;
    size_t depth;
  };
  const std::string dots = Repeat("a", 1000, ".");
  const std::vector<Row> table = {
      {"dots in a quoted key", "\"" + dots + "\" = 1\n", 2},
      {"dots in a literal key", "'" + dots + "' = 1\n", 2},
      {"dots and brackets in a string", "s = \"" + dots + std::string(500, '[') + "\\\"\"\n", 2},
      {"multi-line strings",
       "s = \"\"\"\n" + dots + "\n\"\"\"\"\"\nt = '''" + std::string(500, '{') + "'''\n", 2},
      {"a comment", "# " + dots + "\nx = 1 # " + std::string(500, '[') + "\n", 2},
      {"floats and times", "a = [" + Repeat("1.5", 1000, ", ") + "]\nt = 07:32:00.999\n", 3},
      // 256 tables and arrays, the root included; the values in the last one below them.
      {"within the limit", Repeat("a", 256, ".") + " = 1\n", 257},
      {"header within the limit", "[" + Repeat("a", 255, ".") + "]\nb = 1\n", 257},
      {"array of tables within the limit", "[[" + Repeat("a", 254, ".") + "]]\nb = 1\n", 257},
      {"arrays within the limit", "a = " + std::string(255, '[') + std::string(255, ']'), 256},
  };
  for (const auto& row : table) {
    Parsed p = Parse(row.text, Format::Toml);
    ASSERT_EQ(p.error, "") << row.name;
    EXPECT_EQ(FirstPathDepth(p.value), row.depth) << row.name;
  }
}

// Levels of ten aliases each, every level made of the one before: ten to the power of
// `levels` values from a few hundred bytes, the levels one per line or in one flow map.
std::string AliasBomb(int levels, bool mappings, bool flow = false) {
  std::string out = flow ? "{" : "";
  for (int level = 0; level < levels; ++level) {
    const std::string name(1, static_cast<char>('a' + level));
    if (flow && level > 0) out += ", ";
    out += name + ": &" + name + (mappings ? " {" : " [");
    for (int i = 0; i < 10; ++i) {
      if (i > 0) out += ",";
      if (mappings) out += "k" + std::to_string(i) + ": ";
      out += level == 0 ? std::string("x") : "*" + std::string(1, static_cast<char>(name[0] - 1));
    }
    out += mappings ? "}" : "]";
    if (!flow) out += "\n";
  }
  return flow ? out + "}" : out;
}

// An anchored node is copied wherever an alias names it; the copies count against the
// document's budget, so nested aliases fail the document long before they fill memory.
TEST(ParseTest, YamlAliasesExpandWithinABudget) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> table = {
      {"sequences, 10^9 values", AliasBomb(9, false)},
      {"mappings, 10^9 values", AliasBomb(9, true)},
      {"in flow style", AliasBomb(9, false, true)},
      {"a long text named 9,000 times",
       "s: &s " + std::string(30000, 'x') + "\nl: [" + Repeat("*s", 9000, ",") + "]\n"},
  };
  // Above what a refused document costs here (under 2 MB allocated, all told), far
  // below what its expansion would (10^9 values: tens of gigabytes).
  constexpr size_t kWorkBound = 8 << 20;
  for (const auto& row : table) {
    ASSERT_LE(row.text.size(), 65536u) << row.name;
    ahu::testing::AllocationMeter meter;
    Parsed p = Parse(row.text, Format::Yaml);
    const size_t work = meter.Bytes();
    EXPECT_TRUE(p.value.is_null()) << row.name;
    EXPECT_EQ(p.error, "aliases expand the document too far") << row.name;
    EXPECT_LT(work, kWorkBound) << row.name << ": " << work << " bytes allocated";
  }
}

TEST(ParseTest, YamlAliasesWithinTheBudgetAreExpanded) {
  auto v = Tree(R"(
base: &base {Port: 9000, Peers: [a, b]}
one: *base
two: [*base, &n 5, *n]
&k Key: 1
Other: *k
)",
                Format::Yaml);
  const json base = json::parse(R"({"Port":9000,"Peers":["a","b"]})");
  EXPECT_EQ(
      v,
      (json{{"base", base}, {"one", base}, {"two", {base, 5, 5}}, {"Key", 1}, {"Other", "Key"}}));
  // A collection as a key reads as its YAML text, written as yaml-cpp writes it.
  EXPECT_EQ(Tree("? [a, b]\n: 1\n? - c\n  - {d: 1}\n: 2\n", Format::Yaml),
            (json{{"[a, b]", 1}, {"- c\n- {d: 1}", 2}}));
  // A node that names itself has no value to copy.
  Parsed self = Parse("&r [1, *r]", Format::Yaml);
  EXPECT_TRUE(self.value.is_null());
  EXPECT_FALSE(self.error.empty());
}

// Found by fuzzing. A key that is an alias of a collection reads as the collection's
// JSON text, which once threw (ending the process) when a text in it was not UTF-8;
// and toml++ 3.3.0 reaches __builtin_unreachable for a non-ASCII character after a bare
// key or a number, where the shipped library answers with a parse error.
TEST(ParseTest, FuzzFindingsReadOrFailCleanly) {
  EXPECT_EQ(Tree("a: &a [\xff, b]\n? *a\n: 1\n", Format::Yaml),
            (json{{"a", {"\xff", "b"}}, {"[\"\xEF\xBF\xBD\",\"b\"]", 1}}));
  // A collection as a key inside a collection as a key: read past the place it once
  // wrote without a key. The outer key reads as its YAML text, the inner one (seen only
  // in a copy of the outer) as its JSON text.
  EXPECT_EQ(Tree("? &k {[a]: 1}\n: 2\nv: *k\n", Format::Yaml),
            (json{{"{[a]: 1}", 2}, {"v", {{"[\"a\"]", 1}}}}));
  EXPECT_TRUE(Parse("&r [0,&a []\x01", Format::Yaml).value.is_null());
  // nlohmann-json stops at a NUL byte as at the end of the text.
  EXPECT_EQ(Parse(std::string_view("{\"a\":1}\0junk", 12), Format::Json).error,
            "syntax error at offset 7: a NUL byte after the value");
  for (const char* text : {"a\xc3\xa9 = 1\n", "x = 1\xc3\xa9\n", "x = [1,\xc3\xa9]\n",
                           "x = [1,\xe2\xb1\xa0]\n", "x = 1\xef\xbc\x80\n"}) {
    Parsed p = Parse(text, Format::Toml);
    EXPECT_TRUE(p.value.is_null()) << text;
    EXPECT_NE(p.error, "") << text;
  }
}

// yaml-cpp holds a whole flow collection's tokens, about 140 bytes for each byte of the
// text, before it reports the first one: documents are limited to 64 KiB.
TEST(ParseTest, YamlLargerThan64KiBIsRefused) {
  std::string text = "a: " + std::string(65536 - 3, 'x');
  EXPECT_EQ(Parse(text, Format::Yaml).error, "");
  text.insert(0, " ");
  Parsed p = Parse(text, Format::Yaml);
  EXPECT_TRUE(p.value.is_null());
  EXPECT_EQ(p.error, "YAML document larger than 65536 bytes");
}

// Continuation lines (and repeated keys) are joined to the value as they come; the
// work stays in proportion to the text.
TEST(ParseTest, IniValueOfManyLinesCostsItsLength) {
  const std::string text = "[S]\nA = 1\n" + Repeat("  x", 30000, "\n") + "\n";
  ahu::testing::AllocationMeter meter;
  Parsed p = Parse(text, Format::Ini);
  const size_t work = meter.Bytes();
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.value["S"]["A"], "1\n" + Repeat("x", 30000, "\n"));
  EXPECT_LT(work, 16 * text.size()) << work << " bytes allocated for " << text.size();
}

}  // namespace
}  // namespace ahu::document
