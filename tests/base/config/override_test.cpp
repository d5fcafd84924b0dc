/*
 * Checks how the --config-file and --config-dir options and the AHU_CONFIG_FILE and AHU_CONFIG_DIR
 * variables decide which configuration file answers a lookup. SetUp gives each candidate file its
 * own value of Which, so the string a lookup returns tells which file was read. Run hands a
 * command line to Init, and the test then looks Which up. A test may call Run several times, and
 * each call replaces the overrides of the one before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config/config.h"
#include "tests/base/config/fixture.h"

namespace ahu::config {
namespace {

using namespace ahu::testing;

using ::testing::HasSubstr;

class OverrideTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    WriteFile(work_ / "config.toml", "Which = \"default\"\n");
    WriteFile(work_ / "alt.yaml", "Which: alt-yaml\n");
    WriteFile(root_ / "etc" / "gw.json", R"({"Which": "etc-json"})");
    WriteFile(root_ / "etc" / "config.toml", "Which = \"etc-toml\"\n");
    WriteFile(root_ / "etc" / "config" / "config.toml", "Which = \"etc-config-toml\"\n");
  }

  // The pointers in argv refer to the strings in args, so the program name goes in first: a later
  // insert could move the strings and leave the pointers dangling. The closing nullptr is not
  // counted, so two arguments give argc 3 and four entries in argv.
  void Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/ahu-gateway");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Init(static_cast<int>(args.size()), argv.data());
  }
};

TEST_F(OverrideTest, CommandLineForms) {
  struct Row {
    std::vector<std::string> args;
    const char* which;
  };
  const std::string etc = (root_ / "etc").string();
  const std::vector<Row> table = {
      {{}, "default"},
      {{"--config-file", "alt.yaml"}, "alt-yaml"},
      {{"--config-file=alt.yaml"}, "alt-yaml"},
      {{"--config-file", (root_ / "etc" / "gw.json").string()}, "etc-json"},
      {{"--config-dir", etc}, "etc-toml"},
      {{"--config-dir=" + etc}, "etc-toml"},
      {{"--config-dir", etc, "--config-file", "gw.json"}, "etc-json"},
      {{"--verbose", "--config-file", "alt.yaml", "extra"}, "alt-yaml"},
      {{"--config-file"}, "default"},  // no value: nothing is overridden
  };
  // All rows share one process, so a leftover override would show: the last row expects "default"
  // right after one that selected alt.yaml.
  for (const auto& row : table) {
    Run(row.args);
    EXPECT_EQ(GetString("Which"), row.which) << ::testing::PrintToString(row.args);
  }
}

TEST_F(OverrideTest, EnvironmentAndItsPrecedence) {
  Log();
  ::setenv("AHU_CONFIG_FILE", "alt.yaml", 1);
  Run({});
  EXPECT_EQ(GetString("Which"), "alt-yaml");

  ::setenv("AHU_CONFIG_DIR", (root_ / "etc").string().c_str(), 1);
  ::unsetenv("AHU_CONFIG_FILE");
  Run({});
  EXPECT_EQ(GetString("Which"), "etc-toml");

  // The command line wins, each override on its own.
  ::setenv("AHU_CONFIG_FILE", "gw.json", 1);
  Run({"--config-file", "config.toml"});
  EXPECT_EQ(GetString("Which"), "etc-toml");
  // Had config.toml lingered from the Run before, this lookup would give "default".
  Run({"--config-dir", work_.string()});
  EXPECT_EQ(GetString("Which"), "");  // gw.json from the environment is not in work/
  EXPECT_EQ(Records("[ERRO]").size(), 1u);
  Run({"--config-dir", work_.string(), "--config-file", "alt.yaml"});
  EXPECT_EQ(GetString("Which"), "alt-yaml");
}

TEST_F(OverrideTest, DirectoryOverrideIsTheOnlyPlace) {
  Log();
  // work/config.toml exists and would answer "default" if the search fell back to the usual
  // places.
  Run({"--config-dir", (root_ / "empty").string()});
  EXPECT_EQ(GetString("Which"), "");
  auto errors = Records("[ERRO]");
  ASSERT_EQ(errors.size(), 1u);
  // "Stack:" directly after the first entry proves that no second place was listed.
  EXPECT_THAT(errors[0], HasSubstr(" in:\n1. " + (root_ / "empty").string() + "\nStack:"));
}

TEST_F(OverrideTest, FileOverrideNamesOnlyThatFile) {
  Log();
  Run({"--config-file", "missing.toml"});
  EXPECT_EQ(GetString("Which"), "");
  auto errors = Records("[ERRO]");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("config file \"missing.toml\" not found in:\n1. "));
  EXPECT_THAT(errors[0], ::testing::Not(HasSubstr("also tried")));
}

TEST_F(OverrideTest, UnknownExtensionIsACriticalRecord) {
  WriteFile(work_ / "gw.cfg", "Which = \"cfg\"\n");
  Log();
  // The file exists, so this is a failure to read it, recorded as [CRIT], not a failed search.
  Run({"--config-file", "gw.cfg"});
  EXPECT_EQ(GetString("Which"), "");
  auto critical = Records("[CRIT]");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], HasSubstr((work_ / "gw.cfg").string()));
  EXPECT_THAT(critical[0], HasSubstr("unknown format"));
}

TEST_F(OverrideTest, ResetForgetsTheOverrides) {
  Run({"--config-file", "alt.yaml"});
  EXPECT_EQ(GetString("Which"), "alt-yaml");
  ResetForTesting();
  SetExecutableDirForTesting(bin_.string());
  EXPECT_EQ(GetString("Which"), "default");
}

}  // namespace
}  // namespace ahu::config
