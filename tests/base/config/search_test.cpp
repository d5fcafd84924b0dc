/*
 * Checks where a configuration file is looked for when nothing overrides the search, and in what
 * order. The search takes one file name at a time through all places, config.toml first, and the
 * places are the working directory, its config subdirectory, the executable's directory and its
 * config subdirectory. Put writes files that report their own path, so a lookup of Which reveals
 * the winner. When nothing is found, ListedPlaces reads the searched directories back from the
 * error record; the tests that use it call Log() before the lookup.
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

class SearchTest : public ConfigTest {
 protected:
  // A file that says which one it is, in its own format.
  void Put(const fs::path& dir, const std::string& name) {
    // Drops the dot, so "config.yaml" gives "yaml". A name without an extension would make substr
    // throw, and an extension not handled below gives an empty file.
    std::string ext = fs::path(name).extension().string().substr(1);
    // Worked out from the path text alone: bin/config under root_ with config.toml gives
    // "bin/config/config.toml", the form the tests expect.
    std::string which = (dir.lexically_relative(root_) / name).string();
    std::string text;
    if (ext == "toml") text = "Which = \"" + which + "\"\n";
    if (ext == "yaml" || ext == "yml") text = "Which: \"" + which + "\"\n";
    if (ext == "json") text = "{\"Which\": \"" + which + "\"}";
    if (ext == "ini") text = "Which = " + which + "\n";
    if (ext == "xml") text = "<c><Which>" + which + "</Which></c>";
    WriteFile(dir / name, text);
  }

  // The numbered places of the not-found record.
  std::vector<std::string> ListedPlaces() {
    std::vector<std::string> places;
    auto errors = Records("[ERRO]");
    // ASSERT macros need a function returning void, so a wrong count is reported with ADD_FAILURE
    // and an empty list is returned.
    if (errors.size() != 1) {
      ADD_FAILURE() << "expected one error record, got " << errors.size();
      return places;
    }
    const std::string& r = errors[0];
    size_t pos = r.find(" in:\n");
    if (pos == std::string::npos) return places;
    // Skips the five characters of " in:\n" to stand at the start of "1. ".
    pos += 5;
    for (int n = 1;; ++n) {
      std::string prefix = std::to_string(n) + ". ";
      // The list has no end mark of its own; it stops at the first line without the next number,
      // such as "Stack:".
      if (r.compare(pos, prefix.size(), prefix) != 0) break;
      size_t end = r.find('\n', pos);
      places.push_back(r.substr(pos + prefix.size(), end - pos - prefix.size()));
      // Without a final newline, substr has already taken the rest of the record, and end + 1
      // would wrap round to 0.
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return places;
  }
};

TEST_F(SearchTest, TomlAnywhereBeatsEveryOtherName) {
  Put(work_, "config.json");
  Put(work_ / "config", "config.yaml");
  Put(bin_ / "config", "config.toml");
  EXPECT_EQ(GetString("Which"), "bin/config/config.toml");
}

TEST_F(SearchTest, PlacesInOrderForOneName) {
  Log();
  Put(work_, "config.toml");
  Put(work_ / "config", "config.toml");
  Put(bin_, "config.toml");
  Put(bin_ / "config", "config.toml");
  const std::vector<std::string> order = {"work/config.toml", "work/config/config.toml",
                                          "bin/config.toml", "bin/config/config.toml"};
  // Each pass removes the current winner, so the next place in the order must answer.
  for (const auto& expected : order) {
    EXPECT_EQ(GetString("Which"), expected);
    // A file that goes away is searched for anew at the next lookup.
    fs::remove(root_ / expected);
  }
  EXPECT_EQ(GetString("Which"), "");
}

TEST_F(SearchTest, OtherNamesInOrderEachInEveryPlaceFirst) {
  // Each later name sits in an earlier place, so name order must win over place order.
  Put(bin_ / "config", "config.yaml");
  Put(bin_, "config.yml");
  Put(work_ / "config", "config.json");
  Put(work_, "config.ini");
  // config.ini and config.xml share a directory, so only the order of names separates these two.
  Put(work_, "config.xml");
  const std::vector<std::string> order = {"bin/config/config.yaml", "bin/config.yml",
                                          "work/config/config.json", "work/config.ini",
                                          "work/config.xml"};
  for (const auto& expected : order) {
    EXPECT_EQ(GetString("Which"), expected);
    fs::remove(root_ / expected);
  }
}

TEST_F(SearchTest, JsonBesideTheExecutableWhenNothingElse) {
  WriteFile(bin_ / "config.json", R"({"Server": {"Port": 9100}})");
  EXPECT_EQ(GetInt("Server.Port"), 9100);
  EXPECT_TRUE(Records("[ERRO]").empty());
}

TEST_F(SearchTest, NotFoundIsOneErrorRecordListingThePlaces) {
  Log();
  EXPECT_EQ(GetString("Server.RunMode"), "");
  // A second failed lookup must not add another record; ListedPlaces fails unless there is exactly
  // one.
  EXPECT_EQ(GetInt("Server.Port"), 0);
  EXPECT_EQ(ListedPlaces(), (std::vector<std::string>{work_.string(), (work_ / "config").string(),
                                                      bin_.string(), (bin_ / "config").string()}));
  auto errors = Records("[ERRO]");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("config file \"config.toml\" not found"));
  EXPECT_THAT(errors[0], HasSubstr("\"config.json\""));
  EXPECT_THAT(errors[0], HasSubstr("\nStack:\n"));
}

TEST_F(SearchTest, AFileThatAppearsLaterIsFound) {
  Log();
  EXPECT_EQ(GetString("Which"), "");
  Put(bin_, "config.ini");
  EXPECT_EQ(GetString("Which"), "bin/config.ini");
  // The one record is from the first lookup; the successful one adds none.
  EXPECT_EQ(Records("[ERRO]").size(), 1u);
}

TEST_F(SearchTest, WorkingDirectoryThatIsTheExecutablesIsSearchedOnce) {
  SetExecutableDirForTesting(work_.string());
  Log();
  // The key does not matter; the lookup is only there to start the search.
  GetString("x");
  EXPECT_EQ(ListedPlaces(),
            (std::vector<std::string>{work_.string(), (work_ / "config").string()}));
}

TEST_F(SearchTest, OneDirectoryReachedTwoWaysIsSearchedOnce) {
  fs::create_directory_symlink(work_, root_ / "link");
  // The two paths differ as text, so comparing strings would list four places. The directory keeps
  // the spelling under which it was met first, work_.
  SetExecutableDirForTesting((root_ / "link").string());
  Log();
  GetString("x");
  EXPECT_EQ(ListedPlaces(),
            (std::vector<std::string>{work_.string(), (work_ / "config").string()}));
}

TEST_F(SearchTest, RealExecutableDirectoryIsSearched) {
  SetExecutableDirForTesting("");
  Log();
  GetString("x");
  fs::path exe = fs::read_symlink("/proc/self/exe");
  auto places = ListedPlaces();
  // Stops the test here on a wrong count, since the lines below index the list.
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[2], exe.parent_path().string());
  EXPECT_EQ(places[3], (exe.parent_path() / "config").string());
}

}  // namespace
}  // namespace ahu::config
