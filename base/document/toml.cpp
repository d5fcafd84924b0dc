#include <toml++/toml.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/document/formats.h"

namespace ahu::document {
namespace {

using nlohmann::json;

// ---- depth of a TOML text, found before the parser sees it ----
//
// toml++ bounds the nesting of arrays and inline tables, but not the parts of a dotted
// key or a table header: "a.a.a...a = 1" with ten thousand parts makes it recurse that
// deep (and its tree as deep, which it destroys recursively), and no check afterwards
// can help. So the text is scanned first for the deepest table or array that its tree
// could hold: one for each part of the table header and of the key before its last,
// and one for every open array and inline table with the parts of the keys inside.
// Strings and comments are skipped
// exactly as TOML reads them, so that their dots and brackets count for nothing; any
// other difference from the parser's reading lies past a syntax error, where toml++
// stops.
class DepthScan {
 public:
  DepthScan(std::string_view text, size_t limit) : s_(text), limit_(limit) {}

  // True when no table or array of the tree would lie deeper than `limit` (the root
  // table counts as the first level).
  bool WithinLimit() {
    while (i_ < s_.size() && deepest_ <= limit_) step();
    return deepest_ <= limit_;
  }

 private:
  struct Open {
    char kind;     // '[' array, '{' inline table
    size_t level;  // the level of the container itself
  };

  void step() {
    const char c = s_[i_];
    if (c == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return;
    }
    if (c == '"' || c == '\'') {
      skipString();
      return;
    }
    ++i_;
    if (inKey_) {
      key(c);
    } else {
      value(c);
    }
  }

  // Inside a key: its parts are counted up to the "=".
  void key(char c) {
    if (c == '.') {
      ++keyParts_;
    } else if (c == '=') {
      inKey_ = false;
      reach(keyBase() + keyParts_ - 1);  // the tables that the key's first parts make
      valueLevel_ = keyBase() + keyParts_;
    } else if (c == '[' && open_.empty()) {
      header();
    } else if (c == '{' || c == '[') {
      push(c, keyBase() + keyParts_);  // not TOML; counted all the same
    } else if (c == '}' || c == ']') {
      pop();
    } else if (c == '\n' && open_.empty()) {
      keyParts_ = 1;
    }
  }

  // Inside a value: only its containers count.
  void value(char c) {
    if (c == '[' || c == '{') {
      push(c, valueLevel_);
    } else if (c == ']' || c == '}') {
      pop();
    } else if (c == ',' && !open_.empty()) {
      startEntry();
    } else if (c == '\n' && open_.empty()) {
      inKey_ = true;
      keyParts_ = 1;
    }
  }

  // "[a.b]" or "[[a.b]]": the level of the keys that follow.
  void header() {
    size_t levels = 1;
    if (i_ < s_.size() && s_[i_] == '[') {
      ++i_;
      ++levels;  // the array of tables holds the table
    }
    while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') {
      if (s_[i_] == '"' || s_[i_] == '\'') {
        skipString();
        continue;
      }
      if (s_[i_] == '.') ++levels;
      ++i_;
    }
    while (i_ < s_.size() && s_[i_] == ']') ++i_;
    headerLevel_ = 1 + levels;  // below the root
    reach(headerLevel_);
    inKey_ = false;  // the rest of the line holds no key
  }

  void push(char kind, size_t level) {
    reach(level);
    open_.push_back({kind, level});
    startEntry();
  }

  void pop() {
    if (!open_.empty()) open_.pop_back();
    inKey_ = false;  // after a value, up to the next "," or line end
  }

  // A new element of the innermost container: a value in an array, a key in a table.
  void startEntry() {
    const Open& top = open_.back();
    if (top.kind == '[') {
      inKey_ = false;
      valueLevel_ = top.level + 1;
    } else {
      inKey_ = true;
      keyParts_ = 1;
    }
  }

  // The level of a key's first part.
  size_t keyBase() const { return open_.empty() ? headerLevel_ : open_.back().level; }

  void reach(size_t level) {
    if (level > deepest_) deepest_ = level;
  }

  // Basic, literal and multi-line strings; a single-line string also ends at a line
  // end (where the parser fails), so that a missing quote hides nothing.
  void skipString() {
    const char quote = s_[i_];
    const bool escapes = quote == '"';
    if (s_.substr(i_, 3) == std::string(3, quote)) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (escapes && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_[i_] != quote) {
          ++i_;
          continue;
        }
        size_t run = 0;
        while (i_ < s_.size() && s_[i_] == quote) ++i_, ++run;
        if (run >= 3) return;  // up to two quotes before the closing three belong inside
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      i_ += escapes && s_[i_] == '\\' ? 2 : 1;
    }
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
  }

  std::string_view s_;
  size_t limit_;
  size_t i_ = 0;
  size_t deepest_ = 1;      // the root table
  size_t headerLevel_ = 1;  // the table that keys at the top go into
  size_t keyParts_ = 1;     // parts of the key being read
  size_t valueLevel_ = 1;   // the level of the value being read, should it be a container
  bool inKey_ = true;
  std::vector<Open> open_;
};

template <class T>
std::string TomlText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

json Convert(const toml::node& node, int depth) {
  if (const auto* table = node.as_table()) {
    CheckDepth(depth);
    json out = json::object();
    for (const auto& [key, value] : *table) {
      out[std::string(key.str())] = Convert(value, depth + 1);
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    CheckDepth(depth);
    json out = json::array();
    for (const auto& value : *array) out.push_back(Convert(value, depth + 1));
    return out;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  if (const auto* v = node.as_date()) return TomlText(v->get());
  if (const auto* v = node.as_time()) return TomlText(v->get());
  if (const auto* v = node.as_date_time()) return TomlText(v->get());
  return nullptr;
}

// toml++ quotes a token that it could not read as a value ("'12345678901234567890' is
// not representable in 64 bits"): the file's own text, perhaps an unquoted product key.
// The token is shown as "...".
std::string WithoutText(std::string_view description) {
  constexpr std::string_view kAfterToken[] = {"' could not be interpreted as a value",
                                              "' is not representable in 64 bits", "' as a value"};
  for (const std::string_view tail : kAfterToken) {
    if (!description.ends_with(tail)) continue;
    const std::size_t open = description.find('\'');
    if (open >= description.size() - tail.size()) continue;
    return std::string(description.substr(0, open + 1)) + "..." + std::string(tail);
  }
  return std::string(description);
}

}  // namespace

Parsed ParseToml(std::string_view text) {
  if (!DepthScan(text, kMaxDepth).WithinLimit()) return Failed(kTooDeep);
  try {
    toml::table table = toml::parse(text);
    return Parsed{Convert(table, 1), {}};
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Failed(WithoutText(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                  std::to_string(at.column) + ")");
  } catch (const TooDeep&) {
    return Failed(kTooDeep);
  }
}

}  // namespace ahu::document
