#pragma once
// What the document targets check of one input in one format: the reader returns (no
// exception, no crash, within the fuzzer's memory limits); a failure leaves no value; a
// tree keeps within the nesting limit and, for YAML, within its budget; and the tree
// written as JSON reads back as the same tree.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/document/document.h"
#include "base/document/formats.h"
#include "fuzz/check.h"

namespace ahu::fuzz {

struct Shape {
  size_t depth = 0;  // tables, arrays and objects, the root counting as one
  size_t cost = 0;   // values and bytes of text (keys and strings), as the YAML budget counts
};

// Without recursion: the tree may be as deep as the limit allows.
inline Shape ShapeOf(const nlohmann::json& root) {
  Shape shape;
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    ++shape.cost;
    if (v->is_string()) shape.cost += v->get_ref<const std::string&>().size();
    if (!v->is_structured()) continue;
    if (level > shape.depth) shape.depth = level;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (v->is_object()) shape.cost += it.key().size();
      todo.push_back({&*it, level + 1});
    }
  }
  return shape;
}

inline std::string Dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline void CheckDocument(std::string_view text, document::Format format) {
  const document::Parsed parsed = document::Parse(text, format);
  if (!parsed.error.empty()) {
    FUZZ_REQUIRE(parsed.value.is_null());
    return;
  }
  const Shape shape = ShapeOf(parsed.value);
  FUZZ_REQUIRE(shape.depth <= static_cast<size_t>(document::kMaxDepth));
  if (format == document::Format::Yaml) {
    FUZZ_REQUIRE(text.size() <= document::kMaxYamlBytes);
    FUZZ_REQUIRE(shape.cost <= document::YamlBudget(text.size()));
  }
  // As JSON text and back: a fixed point from the second writing on. (The first one
  // replaces invalid UTF-8, which may merge keys or change their order, and writes NaN
  // as null.)
  auto rewritten = [](const std::string& text) {
    const document::Parsed back = document::Parse(text, document::Format::Json);
    FUZZ_REQUIRE(back.error.empty());
    return Dump(back.value);
  };
  const std::string twice = rewritten(Dump(parsed.value));
  FUZZ_REQUIRE(rewritten(twice) == twice);
}

}  // namespace ahu::fuzz
