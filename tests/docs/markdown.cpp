/*
 * Reads just enough Markdown, line by line, for the documentation tests to check links, headings
 * and samples. Lines splits the text, and the three public functions each walk the result with a
 * flag that every fence line flips. Links and headings are taken outside fenced blocks, block
 * texts inside them. Nothing carries over between calls.
 */
#include "tests/docs/markdown.h"

#include <cctype>
#include <map>

namespace ahu::testing {
namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line, but a
// blank line between others is kept, so line numbers hold.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Without this break the loop would never end: npos + 1 wraps to 0 and removes nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool IsFence(std::string_view line) {
  while (line.starts_with(' ')) line.remove_prefix(1);
  return line.starts_with("```");
}

bool HasScheme(std::string_view target) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const char c : target.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The line with its code spans blanked, so that `[a](b)` inside one is no link.
std::string WithoutCodeSpans(std::string_view line) {
  std::string out(line);
  bool inSpan = false;
  for (char& c : out) {
    if (c == '`') {
      inSpan = !inSpan;
      c = ' ';
    } else if (inSpan) {
      c = ' ';
    }
  }
  return out;
}

}  // namespace

std::vector<Link> RelativeLinks(std::string_view markdown) {
  std::vector<Link> links;
  bool inBlock = false;
  int number = 0;
  for (const std::string_view raw : Lines(markdown)) {
    // Counted before the fence checks, so a link after a block still reports its true line.
    ++number;
    if (IsFence(raw)) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) continue;
    const std::string line = WithoutCodeSpans(raw);
    for (size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
      const size_t end = line.find(')', at + 2);
      if (end == std::string::npos) break;
      // In `[a](b.md)`, at is 2 and end is 8: four characters from position 4.
      std::string target = line.substr(at + 2, end - at - 2);
      if (const size_t blank = target.find(' '); blank != std::string::npos) {
        target.resize(blank);  // [a](b "title")
      }
      if (!target.empty() && !HasScheme(target)) links.push_back({target, number});
    }
  }
  return links;
}

std::vector<std::string> HeadingAnchors(std::string_view markdown) {
  std::vector<std::string> anchors;
  std::map<std::string, int> seen;
  bool inBlock = false;
  for (const std::string_view line : Lines(markdown)) {
    if (IsFence(line)) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock || !line.starts_with('#')) continue;
    std::string_view title = line;
    while (title.starts_with('#')) title.remove_prefix(1);
    if (!title.starts_with(' ')) continue;
    title.remove_prefix(1);
    std::string anchor;
    for (const char c : title) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up are kept so that UTF-8 letters survive; other punctuation is dropped,
      // making `base/store` into `basestore`.
      if (std::isalnum(u) || c == '-' || c == '_' || u >= 0x80) {
        anchor += static_cast<char>(std::tolower(u));
      } else if (c == ' ') {
        anchor += '-';
      }
    }
    // The count before this heading: the first `Logs` gets 0 and `logs`, the second 1 and
    // `logs-1`.
    const int repeats = seen[anchor]++;
    anchors.push_back(repeats == 0 ? anchor : anchor + "-" + std::to_string(repeats));
  }
  return anchors;
}

std::vector<Block> FencedBlocks(std::string_view markdown) {
  std::vector<Block> blocks;
  bool inBlock = false;
  for (std::string_view line : Lines(markdown)) {
    if (IsFence(line)) {
      if (!inBlock) {
        while (line.starts_with(' ')) line.remove_prefix(1);
        // The rest of the opening line is the info string: `yaml` for a fence opened with that
        // word.
        blocks.push_back({std::string(line.substr(3)), ""});
      }
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) {
      blocks.back().text += line;
      blocks.back().text += '\n';
    }
  }
  return blocks;
}

}  // namespace ahu::testing
