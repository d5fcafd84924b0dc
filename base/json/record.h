#pragma once
// Record descriptions. A record lists its fields once, in its own header:
//
//   template <> struct ahu::json::Describe<SetPowerReq> {
//     static constexpr auto fields = std::make_tuple(
//         ahu::json::Field{"Power", "power", &SetPowerReq::Power});
//   };
//
// and the writer, the record mapping (mapping.h) and the print forms (print.h) all
// follow that list: fields in its order, matched by its keys and names.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error/error.h"
#include "base/json/params.h"
#include "base/json/writer.h"

namespace ahu::json {

// One field: its name in the code, its JSON key, and the member.
template <class C, class M>
struct Field {
  using Type = M;

  std::string_view name;
  std::string_view key;
  M C::*member;

  constexpr Field(std::string_view fieldName, std::string_view jsonKey, M C::*m) noexcept
      : name(fieldName), key(jsonKey), member(m) {}
};

template <class R>
struct Describe;  // specialised by each record

template <class R>
concept Described = requires {
  Describe<R>::fields;
};

// The record's JSON keys, in field order: the keys of its object as the writer writes it.
template <Described R>
constexpr auto JsonKeys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Describe<R>::fields);
}

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class M>
Error WriteValue(Writer& w, const M& v);

}  // namespace detail

// Writes the record as an object: every field, in field order.
template <Described R>
Error Write(Writer& w, const R& record) {
  w.BeginObject();
  Error error = std::apply(
      [&](const auto&... field) {
        Error e;
        auto one = [&](const auto& f) {
          w.Key(f.key);
          e = detail::WriteValue(w, record.*f.member);
          return !e;
        };
        static_cast<void>((one(field) && ...));  // stops at the first error
        return e;
      },
      Describe<R>::fields);
  if (error) return error;
  w.EndObject();
  return {};
}

namespace detail {

template <class M>
Error WriteValue(Writer& w, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<M>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    return w.Double(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return w.Value(v);
  } else if constexpr (std::is_same_v<M, Params>) {
    return v.Write(w);
  } else if constexpr (IsSharedPtr<M>::value) {
    if (!v) {
      w.Null();
      return {};
    }
    return WriteValue(w, *v);
  } else if constexpr (IsVector<M>::value) {
    w.BeginArray();
    for (const auto& item : v) {
      if (Error e = WriteValue(w, item)) return e;
    }
    w.EndArray();
  } else if constexpr (Described<M>) {
    return Write(w, v);
  } else {
    static_assert(kAlwaysFalse<M>, "this field type has no JSON form");
  }
  return {};
}

}  // namespace detail

// The record as compact JSON text; empty if a value cannot be written (a NaN double).
template <Described R>
std::string ToString(const R& record) {
  std::string out;
  Writer w(out);
  if (Write(w, record)) return {};
  return out;
}

// A Params that writes `record`; the record must outlive it.
template <Described R>
Params ParamsOf(const R& record) {
  return Params(&record,
                [](const void* r, Writer& w) { return Write(w, *static_cast<const R*>(r)); });
}

}  // namespace ahu::json
