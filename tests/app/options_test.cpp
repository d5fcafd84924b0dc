// The command line: what each form of it asks for.
#include "app/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ahu::Action;
using ahu::ParseCommandLine;

// Gives the parser what main would get. For {"--help"} it passes a count of 2 and three pointers,
// since the closing null is not counted.
ahu::CommandLine Parse(std::vector<std::string> args) {
  // The program's name takes index 0. It goes in before the pointers are collected, because an
  // insert can move the strings they point to.
  args.insert(args.begin(), "ahu-gateway");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, Forms) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    // Empty unless the action is Fail, and compared as a whole.
    std::string error;
  };
  // An empty value differs from a missing one: "--config-file=" runs, "--config-file" alone fails.
  // Names match in full, so neither "--config" nor "--config-filex=a" passes for --config-file.
  // Parsing goes on after --check-config, so a later unknown option still fails. A newline in an
  // argument comes back in the error as the four characters \x0A, which keeps the message on one
  // line.
  const Case cases[] = {
      {{}, Action::Run, ""},
      {{"--config-file", "x.toml"}, Action::Run, ""},
      {{"--config-file=x.toml", "--config-dir=/etc/ahu-gateway"}, Action::Run, ""},
      {{"--config-dir", "/d", "--config-file", "y.json"}, Action::Run, ""},
      {{"--config-file="}, Action::Run, ""},  // empty: the defaults, as before
      // A value is taken as it stands, even when it looks like an option.
      {{"--config-file", "--help"}, Action::Run, ""},
      {{"--help"}, Action::Help, ""},
      {{"-h"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"--check-config"}, Action::CheckConfig, ""},
      {{"--check-config", "--config-file", "x.toml"}, Action::CheckConfig, ""},
      {{"--config-dir=/d", "--check-config"}, Action::CheckConfig, ""},
      // --help and --version act where they stand.
      {{"--version", "--bogus"}, Action::Version, ""},
      {{"--check-config", "--help"}, Action::Help, ""},
      {{"--bogus", "--help"}, Action::Fail, "unknown option --bogus"},
      {{"--check-config", "--bogus"}, Action::Fail, "unknown option --bogus"},
      {{"--config"}, Action::Fail, "unknown option --config"},
      {{"--config-filex=a"}, Action::Fail, "unknown option --config-filex=a"},
      {{"-v"}, Action::Fail, "unknown option -v"},
      {{"config.toml"}, Action::Fail, "unexpected argument config.toml"},
      {{"--config-file"}, Action::Fail, "option --config-file needs a value"},
      {{"--config-dir=/d", "--config-dir"}, Action::Fail, "option --config-dir needs a value"},
      {{"--bad\nline"}, Action::Fail, "unknown option --bad\\x0Aline"},
  };
  // Only the action and the error are compared here, not the file name or directory taken from the
  // arguments.
  for (const Case& c : cases) {
    const auto got = Parse(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.error, c.error) << shown;
  }
}

TEST(CommandLine, UsageNamesEveryOption) {
  const std::string usage = ahu::Usage("ahu-gateway");
  for (const char* option :
       {"--config-file NAME", "--config-dir DIR", "--check-config", "--help", "--version"}) {
    EXPECT_THAT(usage, ::testing::HasSubstr(option));
  }
  // The pattern must match the whole text, so a suffix after the third number would fail.
  EXPECT_THAT(ahu::VersionText(), ::testing::MatchesRegex("ahu-gateway [0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
