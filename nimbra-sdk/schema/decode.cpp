#include "nimbra-sdk/schema/decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text/ascii.h"

namespace nimbra::schema {
namespace {

// ---- field tables, built from the records' Describe lists ----

enum class Kind { Int64, Text, Object };

struct ObjectSpec;

struct FieldSpec {
  std::string_view key;
  Kind kind;
  void* (*at)(void* record);  // the member inside a record of the owning type
  const ObjectSpec* nested;   // Kind::Object only
};

struct ObjectSpec {
  std::vector<FieldSpec> fields;
};

template <class R>
const ObjectSpec& specOf();

template <class R, size_t I>
void* memberAt(void* record) {
  constexpr auto field = std::get<I>(ahu::json::Describe<R>::fields);
  return &(static_cast<R*>(record)->*field.member);
}

template <class M>
FieldSpec fieldSpec(std::string_view key, void* (*at)(void*)) {
  if constexpr (std::is_same_v<M, int64_t>) {
    return {key, Kind::Int64, at, nullptr};
  } else if constexpr (std::is_same_v<M, std::string>) {
    return {key, Kind::Text, at, nullptr};
  } else {
    static_assert(ahu::json::Described<M>, "field type not decodable");
    return {key, Kind::Object, at, &specOf<M>()};
  }
}

template <class R, size_t... I>
ObjectSpec makeSpec(std::index_sequence<I...>) {
  constexpr auto& fields = ahu::json::Describe<R>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  return ObjectSpec{{fieldSpec<typename std::tuple_element_t<I, Fields>::Type>(
      std::get<I>(fields).key, &memberAt<R, I>)...}};
}

template <class R>
const ObjectSpec& specOf() {
  using Fields = std::remove_cvref_t<decltype(ahu::json::Describe<R>::fields)>;
  static const ObjectSpec layout =
      makeSpec<R>(std::make_index_sequence<std::tuple_size_v<Fields>>{});
  return layout;
}

const FieldSpec* match(const ObjectSpec& layout, std::string_view key) {
  for (const auto& f : layout.fields)
    if (f.key == key) return &f;
  for (const auto& f : layout.fields)
    if (ahu::text::EqualsIgnoringAsciiCase(f.key, key)) return &f;
  return nullptr;
}

const char* typeName(Kind kind) {
  switch (kind) {
    case Kind::Int64:
      return "int64";
    case Kind::Text:
      return "string";
    case Kind::Object:
      return "object";
  }
  return "?";
}

// ---- the SAX consumer: maps events straight onto the record, in document order ----

// Far deeper than any answer needs. Each open array or object keeps a frame, so without
// a bound the frames of a body of nested brackets (16 MB of "[" in a 15 KB gzip answer)
// came to many times the body.
constexpr size_t kMaxDepth = 512;

class Decoder {
 public:
  using json = nlohmann::json;

  Decoder(const ObjectSpec& root, void* record, std::string_view typeName)
      : root_{"", Kind::Object, [](void* r) { return r; }, &root},
        record_(record),
        typeName_(typeName) {}

  ahu::Error Result() const {
    if (tooDeep_) return ahu::Error::New("json: exceeded maximum nesting depth");
    if (!syntax_.empty()) return ahu::Error::New(syntax_);
    if (!mismatch_.empty()) return ahu::Error::New(mismatch_);
    return {};
  }

  bool null() {
    take();
    return true;
  }
  bool boolean(bool) {
    if (auto t = take(); t.field) mismatch(t, "bool");
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (auto t = take(); t.field) {
      if (t.field->kind == Kind::Int64)
        *static_cast<int64_t*>(t.member) = v;
      else
        mismatch(t, "number");
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (auto t = take(); t.field) {
      if (t.field->kind == Kind::Int64 && v <= uint64_t(std::numeric_limits<int64_t>::max()))
        *static_cast<int64_t*>(t.member) = static_cast<int64_t>(v);
      else
        mismatch(t, t.field->kind == Kind::Int64 ? "number " + std::to_string(v) : "number");
    }
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    // Integers written with a fraction or an exponent arrive here too ("0.0", "1e2").
    if (auto t = take(); t.field)
      mismatch(t, t.field->kind == Kind::Int64 ? "number " + text : "number");
    return true;
  }
  bool string(json::string_t& s) {
    if (auto t = take(); t.field) {
      if (t.field->kind == Kind::Text)
        *static_cast<std::string*>(t.member) = std::move(s);
      else
        mismatch(t, "string");
    }
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // not produced by JSON text

  bool start_object(std::size_t) {
    if (!deeper()) return false;
    auto t = take();
    if (t.field && t.field->kind == Kind::Object) {
      stack_.push_back(Frame{t.field->nested, t.member, std::move(t.path)});
    } else {
      if (t.field) mismatch(t, "object");
      stack_.push_back(Frame{});  // skipped
    }
    return true;
  }
  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    if (top.layout) top.pending = match(*top.layout, k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    if (auto t = take(); t.field) mismatch(t, "array");
    stack_.push_back(Frame{});  // arrays are never mapped: skipped whole
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the text read so far, which may be a credential.
    syntax_ = position > size_ ? "json: unexpected end of JSON input"
                               : fmt::format("json: syntax error at offset {}", position - 1);
    return false;
  }

  void SetSize(size_t size) { size_ = size; }

 private:
  struct Frame {
    const ObjectSpec* layout = nullptr;  // nullptr: skipped, nothing inside is mapped
    void* record = nullptr;
    std::string path;
    const FieldSpec* pending = nullptr;  // field that the next value fills
  };
  struct Target {
    const FieldSpec* field = nullptr;  // nullptr: the value is ignored
    void* member = nullptr;
    std::string path;
  };

  // Room for one more open array or object; parsing stops when there is none.
  bool deeper() {
    tooDeep_ = stack_.size() >= kMaxDepth;
    return !tooDeep_;
  }

  // Where the value that starts now goes.
  Target take() {
    if (stack_.empty()) {
      if (rootTaken_) return {};
      rootTaken_ = true;
      return {&root_, record_, ""};
    }
    Frame& top = stack_.back();
    if (!top.layout || !top.pending) return {};
    const FieldSpec* f = std::exchange(top.pending, nullptr);
    std::string path =
        top.path.empty() ? std::string(f->key) : top.path + "." + std::string(f->key);
    return {f, f->at(top.record), std::move(path)};
  }

  void mismatch(const Target& t, const std::string& what) {
    if (!mismatch_.empty()) return;  // the first one is reported
    mismatch_ = t.path.empty() ? fmt::format("json: cannot unmarshal {} into value of type {}",
                                             what, typeName_)
                               : fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                             what, t.path, typeName(t.field->kind));
  }

  FieldSpec root_;
  void* record_;
  std::string_view typeName_;
  size_t size_ = 0;
  bool rootTaken_ = false;
  bool tooDeep_ = false;
  std::vector<Frame> stack_;
  std::string syntax_;
  std::string mismatch_;
};

template <class R>
ahu::Error decode(std::string_view body, R& out, std::string_view typeName) {
  R decoded{};
  Decoder decoder(specOf<R>(), &decoded, typeName);
  decoder.SetSize(body.size());
  nlohmann::json::sax_parse(body.begin(), body.end(), &decoder,
                            nlohmann::json::input_format_t::json, /*strict=*/true);
  if (ahu::Error e = decoder.Result()) return e;
  // nlohmann-json takes a NUL byte for the end of the text, so "{}\0junk" reads as "{}".
  // A JSON text holds no NUL byte anywhere (in a string it must be escaped), so one that
  // is left here lies after the value.
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    return ahu::Error::New(fmt::format("json: syntax error at offset {}", nul));
  }
  out = std::move(decoded);
  return {};
}

}  // namespace

ahu::Error Decode(std::string_view body, RegisterResponse& out) {
  return decode(body, out, "RegisterResponse");
}

ahu::Error Decode(std::string_view body, LoginResponse& out) {
  return decode(body, out, "LoginResponse");
}

}  // namespace nimbra::schema
