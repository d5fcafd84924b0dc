/*
 * Turns numbers and decoded JSON trees into text appended to the Writer's output string. Value
 * walks a tree and hands each leaf to scalar, which picks the writer call for its type. Commas
 * follow from the shared comma_ flag, set once a value is complete and cleared when the next one
 * begins.
 */
#include "base/json/writer.h"

#include <charconv>
#include <vector>

namespace ahu::json {

void Writer::Int(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, r.ptr - buf));
}

Error Writer::Double(double v) {
  separate();
  // On an error a separating comma may already be out, so the caller has to discard the text.
  if (Error e = AppendDouble(out_, v)) return e;
  comma_ = true;
  return {};
}

Error Writer::scalar(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      Null();
      return {};
    case Type::boolean:
      Bool(v.get<bool>());
      return {};
    case Type::number_integer:
      Int(v.get<int64_t>());
      return {};
    case Type::number_unsigned:
      Uint(v.get<uint64_t>());
      return {};
    case Type::number_float:
      return Double(v.get<double>());
    case Type::string:
      String(v.get_ref<const std::string&>());
      return {};
    default:  // binary, discarded
      return Error::New("json: unsupported type: " + std::string(v.type_name()));
  }
}

// Containers are walked with an explicit stack, so that a deeply nested value from the
// network cannot exhaust the call stack.
Error Writer::Value(const nlohmann::json& root) {
  struct Level {
    nlohmann::json::const_iterator next, end;
    bool object;
  };
  std::vector<Level> levels;
  const nlohmann::json* v = &root;
  for (;;) {
    if (v->is_object() || v->is_array()) {
      v->is_object() ? BeginObject() : BeginArray();
      levels.push_back({v->cbegin(), v->cend(), v->is_object()});
    } else if (Error e = scalar(*v)) {
      return e;
    }
    v = nullptr;
    while (!levels.empty() && v == nullptr) {
      Level& top = levels.back();
      if (top.next == top.end) {
        top.object ? EndObject() : EndArray();
        levels.pop_back();
        continue;
      }
      if (top.object) Key(top.next.key());
      v = &*top.next;
      // Stepping on before the child is written lets the parent resume at the next sibling: in
      // [[1],2], popping [1] finds the outer level already at 2.
      ++top.next;
    }
    if (v == nullptr) return {};
  }
}

}  // namespace ahu::json
