// The key table (schema/config_keys.h) against the gateway's sources: every lookup of the
// configuration goes through it, and every row of it is read somewhere, so that the check
// (--check-config) and the start-up warning know exactly the keys the gateway reads.
#include "schema/config_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ahu {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string path;  // relative to the source tree
  std::string text;
};

// The gateway's own C++ sources: everything but the tests, tools, fuzz targets and builds.
std::vector<Source> GatewaySources() {
  const fs::path root = AHU_SOURCE_DIR;
  const std::set<std::string> skipped = {"tests", "tools", "fuzz", ".git", "node_modules"};
  std::vector<Source> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (skipped.contains(name) || name.starts_with("build"))) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out.push_back({fs::relative(it->path(), root).string(),
                   std::string(std::istreambuf_iterator<char>(in), {})});
  }
  return out;
}

// Where the reader's lookups may be called with a name: the table's own lookups, and the
// check, which goes through the table's rows.
const std::set<std::string> kLookupsByName = {"schema/config_keys.h", "app/config_check.cpp"};

TEST(ConfigKeys, EveryLookupGoesThroughTheTable) {
  const std::vector<Source> sources = GatewaySources();
  ASSERT_GT(sources.size(), 50u) << "the source tree was not found at " << AHU_SOURCE_DIR;
  const std::regex lookup(R"(config::Get(String|Int|Bool)\s*\()");
  for (const Source& s : sources) {
    if (kLookupsByName.contains(s.path)) continue;
    std::smatch m;
    if (std::regex_search(s.text, m, lookup)) {
      const auto line = std::count(s.text.begin(), s.text.begin() + m.position(), '\n') + 1;
      ADD_FAILURE() << s.path << ":" << line << ": " << m.str()
                    << " reads a key by name: read it with schema::Read*(Key(\"...\")), and add "
                       "its row to schema/config_keys.h";
    }
  }
}

TEST(ConfigKeys, EveryRowIsReadSomewhere) {
  const std::regex use(R"re(Key\("([^"]+)"\))re");
  std::map<std::string, std::string> readBy;
  for (const Source& s : GatewaySources()) {
    if (s.path == "schema/config_keys.h") continue;
    for (auto it = std::sregex_iterator(s.text.begin(), s.text.end(), use);
         it != std::sregex_iterator(); ++it) {
      readBy.emplace((*it)[1].str(), s.path);
    }
  }
  for (const schema::ConfigKey& key : schema::kConfigKeys) {
    EXPECT_TRUE(readBy.contains(std::string(key.name)))
        << key.name << " has a row in schema/config_keys.h, but nothing reads it";
  }
}

// docs/configuration.md lists every key, a count with the default the table gives it.
TEST(ConfigKeys, EveryRowIsInTheConfigurationPage) {
  std::ifstream in(fs::path(AHU_SOURCE_DIR) / "docs" / "configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md";
  std::map<std::string, std::string> defaults;  // the page's table: key, then its Default cell
  const std::regex row(R"(^\| `([A-Za-z]+\.[A-Za-z]+)` \| ([^|]*) \|)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) defaults[m[1].str()] = m[2].str();
  }
  for (const schema::ConfigKey& key : schema::kConfigKeys) {
    const auto it = defaults.find(std::string(key.name));
    if (it == defaults.end()) {
      ADD_FAILURE() << key.name << " is not in the table of docs/configuration.md";
      continue;
    }
    if (key.kind == schema::KeyKind::Boolean) {
      EXPECT_EQ(it->second, key.byDefault != 0 ? "true" : "false")
          << key.name << ": the page gives another default than schema/config_keys.h";
    }
    if (key.kind == schema::KeyKind::Count && key.byDefault > 0) {
      EXPECT_EQ(it->second, std::to_string(key.byDefault))
          << key.name << ": the page gives another default than schema/config_keys.h";
    }
  }
  for (const auto& listed : defaults) {
    const std::string& name = listed.first;
    const bool known = std::any_of(std::begin(schema::kConfigKeys), std::end(schema::kConfigKeys),
                                   [&](const schema::ConfigKey& k) { return k.name == name; });
    EXPECT_TRUE(known) << name << " is in docs/configuration.md, but the gateway reads no such key";
  }
}

TEST(ConfigKeys, RowsAreWellFormed) {
  std::set<std::string_view> names;
  for (const schema::ConfigKey& key : schema::kConfigKeys) {
    EXPECT_TRUE(names.insert(key.name).second) << key.name << " has two rows";
    const auto dot = key.name.find('.');
    EXPECT_TRUE(dot != std::string_view::npos && dot > 0 && dot + 1 < key.name.size())
        << key.name << " is not Table.Key";
    EXPECT_FALSE(key.meaning.empty()) << key.name;
    if (key.kind == schema::KeyKind::Boolean) {
      EXPECT_TRUE(key.byDefault == 0 || key.byDefault == 1) << key.name << ": off or on";
      EXPECT_EQ(key.most, 0) << key.name << ": a bound for a count only";
    } else if (key.kind != schema::KeyKind::Count) {
      EXPECT_EQ(key.byDefault, 0) << key.name << ": a default for a count or a switch only";
      EXPECT_EQ(key.most, 0) << key.name << ": a bound for a count only";
    } else {
      EXPECT_TRUE(key.most == 0 || key.byDefault <= key.most) << key.name;
    }
  }
}

}  // namespace
}  // namespace ahu
