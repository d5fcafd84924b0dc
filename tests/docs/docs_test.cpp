// The README, the pages in docs/ and the tools' READMEs: every relative link resolves
// (files and headings), the --check-config sample is what the binary prints for the
// sample file, and the Prometheus examples are files that promtool accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/docs/markdown.h"
#include "tests/support/dirs.h"
#include "tools/support-cpp/process.h"

namespace {

namespace fs = std::filesystem;
using ahu::support::ReadFile;
using ahu::testing::SourceDir;

// The pages a reader reaches from the README, and the tools' own (tools/README.md and
// each tool's README.md beside it).
std::vector<fs::path> Pages() {
  std::vector<fs::path> pages{SourceDir() / "README.md", SourceDir() / "tools/README.md"};
  for (const auto& entry : fs::directory_iterator(SourceDir() / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(SourceDir() / "tools")) {
    if (fs::exists(entry.path() / "README.md")) pages.push_back(entry.path() / "README.md");
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

TEST(Markdown, RelativeLinks) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"link and image", "see [a](docs/a.md) and ![b](b.png)\n", {"docs/a.md", "b.png"}},
      {"anchor only and with a page", "[x](#top) [y](y.md#part)\n", {"#top", "y.md#part"}},
      {"a title after the target", "[t](t.md \"Title\")\n", {"t.md"}},
      {"schemes are not relative", "[w](https://x.org) [m](mailto:a@b) <http://c>\n", {}},
      {"inside a code span", "`[no](no.md)` but [yes](yes.md)\n", {"yes.md"}},
      {"inside a fenced block", "```\n[no](no.md)\n```\n[yes](yes.md)\n", {"yes.md"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> targets;
    for (const auto& link : ahu::testing::RelativeLinks(c.text)) targets.push_back(link.target);
    EXPECT_EQ(targets, c.targets) << c.name;
  }
  const auto links = ahu::testing::RelativeLinks("one\n\n[a](a.md)\n");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].line, 3);
}

TEST(Markdown, HeadingAnchors) {
  const char* text =
      "# Store and forward (`base/store`)\n"
      "## What is written here, and why\n"
      "```\n# not a heading\n```\n"
      "## The poll path, by io threads\n"
      "## Logs\n"
      "## Logs\n"
      "#hashtag\n";
  EXPECT_EQ(ahu::testing::HeadingAnchors(text),
            (std::vector<std::string>{"store-and-forward-basestore", "what-is-written-here-and-why",
                                      "the-poll-path-by-io-threads", "logs", "logs-1"}));
}

TEST(Docs, EveryRelativeLinkResolves) {
  std::vector<std::string> broken;
  for (const fs::path& page : Pages()) {
    const std::string text = ReadFile(page);
    const auto links = ahu::testing::RelativeLinks(text);
    for (const auto& link : links) {
      const size_t hash = link.target.find('#');
      const std::string path = link.target.substr(0, hash);
      const fs::path target = path.empty() ? page : page.parent_path() / path;
      const std::string where = fs::relative(page, SourceDir()).string() + ":" +
                                std::to_string(link.line) + ": " + link.target;
      if (!fs::exists(target)) {
        broken.push_back(where + " (no such file)");
        continue;
      }
      if (hash == std::string::npos) continue;
      const auto anchors = ahu::testing::HeadingAnchors(ReadFile(target));
      if (std::find(anchors.begin(), anchors.end(), link.target.substr(hash + 1)) ==
          anchors.end()) {
        broken.push_back(where + " (no such heading)");
      }
    }
  }
  EXPECT_THAT(broken, ::testing::IsEmpty());
}

// The sample names its file under /etc/ahu-gateway; the file itself is docs/<name>.
TEST(Docs, CheckConfigSampleIsWhatTheBinaryPrints) {
  const std::string prompt = "$ ahu-gateway --check-config --config-file /etc/ahu-gateway/";
  std::string sample, name;
  for (const auto& block :
       ahu::testing::FencedBlocks(ReadFile(SourceDir() / "docs/configuration.md"))) {
    if (!block.text.starts_with(prompt)) continue;
    const size_t end = block.text.find('\n');
    name = block.text.substr(prompt.size(), end - prompt.size());
    sample = block.text.substr(end + 1);
  }
  ASSERT_FALSE(name.empty()) << "no --check-config sample in docs/configuration.md";
  const fs::path dir = SourceDir() / "docs";
  ASSERT_TRUE(fs::exists(dir / name)) << name;

  std::string output;
  const auto status = ahu::support::RunCommand(
      {AHU_GATEWAY_BIN, "--check-config", "--config-file", (dir / name).string()}, &output);
  ASSERT_TRUE(status.has_value());
  for (size_t at = output.find(dir.string()); at != std::string::npos;
       at = output.find(dir.string(), at)) {
    output.replace(at, dir.string().size(), "/etc/ahu-gateway");
  }
  EXPECT_EQ(output, sample);
  // The sample holds an error, which the page says ends the check with status 2.
  EXPECT_EQ(*status, 2);
}

// The scrape configuration of the operations page, with the rules file that ships beside
// it as the page says.
TEST(Docs, PrometheusExamplesPassPromtool) {
  std::string scrape;
  for (const auto& block :
       ahu::testing::FencedBlocks(ReadFile(SourceDir() / "docs/operations.md"))) {
    if (block.info != "yaml") continue;
    if (block.text.find("scrape_configs:") != std::string::npos) scrape = block.text;
  }
  ASSERT_FALSE(scrape.empty());
  const ahu::support::TempDir dir;
  ahu::support::WriteFile(dir.path() / "prometheus.yml", scrape);
  fs::copy_file(SourceDir() / "ops/monitoring/ahu-gateway-rules.yml",
                dir.path() / "ahu-gateway-rules.yml");
  std::string output;
  // check config also checks the rule files it names.
  const auto status = ahu::support::RunCommand(
      {"/usr/bin/promtool", "check", "config", (dir.path() / "prometheus.yml").string()}, &output);
  ASSERT_TRUE(status.has_value()) << "promtool (Debian's prometheus package) did not run";
  EXPECT_EQ(*status, 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("SUCCESS: 7 rules found")) << output;
}

}  // namespace
