#include "base/json/mapping.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/document/document.h"
#include "base/text/ascii.h"
#include "base/text/display.h"

namespace ahu::json {
namespace {

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text`, normalised, equals `normalised` (which already is).
bool NormalisedEquals(std::string_view normalised, std::string_view text) {
  size_t i = 0;
  for (char c : text) {
    if (!IsAlnum(c)) continue;
    if (i == normalised.size() || normalised[i] != text::ToLowerAscii(c)) return false;
    ++i;
  }
  return i == normalised.size();
}

// The value is quoted abridged: it comes from the network and may be megabytes long.
Error Unconvertible(std::string_view text) {
  return Error::New("convert params to map failed: " + text::Abridged(text));
}

const nlohmann::json kNull;

Error ForEachPair(const nlohmann::json& array, void* context, detail::EntryFn fn) {
  for (size_t i = 0; i < array.size(); i += 2) {
    const nlohmann::json& key = array[i];
    const nlohmann::json& value = i + 1 < array.size() ? array[i + 1] : kNull;
    const std::string text = key.is_string() ? key.get<std::string>() : ToText(key);
    if (Error e = fn(context, text, value)) return e;
  }
  return {};
}

// The value a string holds as a document: JSON first, then the configuration formats,
// which count only when they yield an object or an array (YAML reads almost any text
// as a plain scalar, and that is no document). Every reader bounds the nesting, so that
// a string from the network cannot exhaust the stack. A text above kMaxDocumentBytes is
// no document: five parsers over megabytes of a command's text would cost seconds and
// hundreds of megabytes.
std::optional<nlohmann::json> ReadDocument(const std::string& text) {
  using document::Format;
  if (text.size() > kMaxDocumentBytes) return std::nullopt;
  document::Parsed parsed = document::Parse(text, Format::Json);
  if (parsed.error.empty()) return std::move(parsed.value);
  for (Format format : {Format::Toml, Format::Yaml, Format::Ini, Format::Xml}) {
    document::Parsed doc = document::Parse(text, format);
    if (!doc.error.empty()) continue;
    if (doc.value.is_object() || doc.value.is_array() || doc.value.is_null()) {
      return std::move(doc.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string NormaliseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (IsAlnum(c)) out.push_back(text::ToLowerAscii(c));
  }
  return out;
}

namespace detail {

size_t MatchField(std::string_view normalisedKey, const FieldNames* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (NormalisedEquals(normalisedKey, fields[i].key)) return i;
  }
  for (size_t i = 0; i < count; ++i) {
    if (NormalisedEquals(normalisedKey, fields[i].name)) return i;
  }
  return count;
}

Error CheckNesting(const nlohmann::json& v) {
  std::vector<const nlohmann::json*> level{&v}, next;
  for (size_t depth = 0; !level.empty(); ++depth) {
    if (depth > kMaxNesting) return Error::New("json: value nested too deeply");
    next.clear();
    for (const nlohmann::json* node : level) {
      if (!node->is_structured()) continue;
      for (const auto& child : *node) next.push_back(&child);
    }
    level.swap(next);
  }
  return {};
}

Error ForEachEntry(const nlohmann::json& v, void* context, EntryFn fn) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      return {};
    case Type::object:
      for (const auto& [key, value] : v.items()) {
        if (Error e = fn(context, key, value)) return e;
      }
      return {};
    case Type::array:
      return ForEachPair(v, context, fn);
    case Type::string: {
      const std::string& text = v.get_ref<const std::string&>();
      std::optional<nlohmann::json> document = ReadDocument(text);
      if (!document) return Unconvertible(text);
      return ForEachEntry(*document, context, fn);
    }
    default:  // numbers, booleans, binary
      return Unconvertible(PlainText(v));
  }
}

}  // namespace detail
}  // namespace ahu::json
