#pragma once
// A compact JSON writer: no whitespace, no line end, commas placed automatically.
// Strings are escaped so that the text is safe to embed in HTML and always valid
// UTF-8: bytes that are not part of a valid sequence become U+FFFD.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ahu::json {

// Appends `bytes` to `out` as a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view bytes);

// Appends the JSON form of a finite double: integers without a fraction, otherwise the
// shortest text that reads back as the same value; exponent form below 1e-6 and from
// 1e21 on. NaN and infinities give an error and append nothing.
Error AppendDouble(std::string& out, double value);

class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  // An object member's key; the next call writes its value.
  void Key(std::string_view key) {
    separate();
    AppendQuoted(out_, key);
    out_.push_back(':');
  }

  void String(std::string_view s) {
    separate();
    AppendQuoted(out_, s);
    comma_ = true;
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v) { raw(v ? "true" : "false"); }
  void Null() { raw("null"); }
  Error Double(double v);

  // Any decoded value; object members in their stored order. Deeply nested values are
  // written without recursion. Binary values give an error.
  Error Value(const nlohmann::json& v);

  // Text that already is exactly one JSON value.
  void Raw(std::string_view json) { raw(json); }

  std::string& Out() noexcept { return out_; }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
    comma_ = false;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
  }
  void close(char c) {
    out_.push_back(c);
    comma_ = true;
  }
  void raw(std::string_view text) {
    separate();
    out_.append(text);
    comma_ = true;
  }
  Error scalar(const nlohmann::json& v);

  std::string& out_;
  bool comma_ = false;  // a value was just completed: the next one needs a comma
};

}  // namespace ahu::json
