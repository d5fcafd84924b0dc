#pragma once
// Params: a value that a Writer can write, without owning it and without allocating.
// Made by ParamsOf (record.h) from a described record or from a decoded value; the
// value must outlive the Params.
#include <nlohmann/json.hpp>

#include "base/error/error.h"
#include "base/json/writer.h"

namespace ahu::json {

class Params {
 public:
  using WriteFn = Error (*)(const void* value, Writer& w);

  Params() noexcept = default;  // writes null
  Params(const void* value, WriteFn write) noexcept : value_(value), write_(write) {}

  Error Write(Writer& w) const {
    if (write_ == nullptr) {
      w.Null();
      return {};
    }
    return write_(value_, w);
  }

 private:
  const void* value_ = nullptr;
  WriteFn write_ = nullptr;
};

inline Params ParamsOf(const nlohmann::json& value) {
  return Params(&value, [](const void* v, Writer& w) {
    return w.Value(*static_cast<const nlohmann::json*>(v));
  });
}

}  // namespace ahu::json
