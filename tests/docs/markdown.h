#pragma once
// What the documentation test reads out of Markdown: the relative links with the line each
// is on, the anchors a page's headings make, and its fenced blocks.
#include <string>
#include <string_view>
#include <vector>

namespace ahu::testing {

struct Link {
  std::string target;  // as written: "docs/x.md#anchor", "status-page.png"
  int line = 0;
};

// Inline links and images outside fenced blocks and code spans whose target has no
// scheme (no "https:", "mailto:"); autolinks (<https://...>) are not links here.
std::vector<Link> RelativeLinks(std::string_view markdown);

// The anchors of a page's headings as GitHub makes them: lower case, every character but
// letters, digits, blanks, "-" and "_" dropped, blanks as "-", and "-1", "-2" after repeats.
std::vector<std::string> HeadingAnchors(std::string_view markdown);

struct Block {
  std::string info;  // the word after the opening fence: "yaml", "sh", or empty
  std::string text;  // the lines inside, each with its line feed
};
std::vector<Block> FencedBlocks(std::string_view markdown);

}  // namespace ahu::testing
