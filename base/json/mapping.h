#pragma once
// Record mapping: fills a described record from a decoded value.
//
// An object is mapped key by key; an array as alternating keys and values (a trailing key
// maps null); a string of at most kMaxDocumentBytes is read as a document (JSON, else
// TOML, YAML, INI or XML, the last four only when they yield an object or array) and what
// it yields is mapped in turn; a longer one reads as no document.
// Null maps nothing. Numbers, booleans and strings that read as no document fail with
// "convert params to map failed: <value>" (a value over text::kQuotedBytes abridged,
// base/text/display.h).
//
// Keys match fields after dropping every character that is not an ASCII letter or digit,
// ignoring letter case: first against the fields' JSON keys, then against their names.
// Unknown keys are ignored; each field is filled at most once; fields that no key
// reaches keep their values. Values convert as convert.h describes; nested records
// (and shared pointers to them, made when the value is not null) are mapped by the same
// rules; a list field takes an array element by element; a decoded-value field takes
// the value as it is.
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error/error.h"
#include "base/json/convert.h"
#include "base/json/record.h"

namespace ahu::json {

// The longest string that the mapping reads as a document, as the YAML reader's own limit
// (base/document/document.h): ample for a command's parameters.
inline constexpr size_t kMaxDocumentBytes = 64 * 1024;

// The key as matching sees it: ASCII letters (lower case) and digits only.
std::string NormaliseKey(std::string_view key);

namespace detail {

struct FieldNames {
  std::string_view name, key;
};

// Index of the field that `normalisedKey` reaches, or `count` when none.
size_t MatchField(std::string_view normalisedKey, const FieldNames* fields, size_t count);

// Copying and comparing decoded values recurses once per level of nesting; values kept
// in a record are therefore limited to kMaxNesting levels, so that a hostile message
// cannot exhaust the stack. Error "json: value nested too deeply" beyond that.
inline constexpr size_t kMaxNesting = 512;
Error CheckNesting(const nlohmann::json& v);

using EntryFn = Error (*)(void* context, std::string_view key, const nlohmann::json& value);

// Calls `fn` for every key and value that `v` yields under the rules above.
Error ForEachEntry(const nlohmann::json& v, void* context, EntryFn fn);

template <class Tuple>
constexpr auto NamesOf(const Tuple& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<FieldNames, sizeof...(f)>{FieldNames{f.name, f.key}...};
      },
      fields);
}

template <class Tuple, class F, size_t... I>
Error VisitField(const Tuple& fields, size_t index, F&& f, std::index_sequence<I...>) {
  Error e;
  static_cast<void>(((index == I ? (e = f(std::get<I>(fields)), true) : false) || ...));
  return e;
}

template <class M>
Error Assign(M& field, const nlohmann::json& v);

}  // namespace detail

template <Described R>
Error MapInto(const nlohmann::json& v, R& out) {
  const auto& fields = Describe<R>::fields;
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;
  static constexpr auto kNames = detail::NamesOf(Describe<R>::fields);
  std::array<bool, kCount> filled{};
  auto entry = [&](std::string_view key, const nlohmann::json& value) -> Error {
    const size_t i = detail::MatchField(NormaliseKey(key), kNames.data(), kCount);
    if (i >= kCount || filled[i]) return {};
    filled[i] = true;
    return detail::VisitField(
        fields, i, [&](const auto& field) { return detail::Assign(out.*field.member, value); },
        std::make_index_sequence<kCount>{});
  };
  return detail::ForEachEntry(v, &entry,
                              [](void* context, std::string_view key, const nlohmann::json& value) {
                                return (*static_cast<decltype(entry)*>(context))(key, value);
                              });
}

namespace detail {

template <class M>
Error Assign(M& field, const nlohmann::json& v) {
  if constexpr (std::is_same_v<M, bool>) {
    field = ToBool(v);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    field = ToInt64(v);
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    field = static_cast<M>(ToUint64(v));  // the low bits, as for 16-bit fields
  } else if constexpr (std::is_integral_v<M>) {
    const int64_t wide = ToInt64(v);
    constexpr int64_t lo = std::numeric_limits<M>::min(), hi = std::numeric_limits<M>::max();
    field = static_cast<M>(wide < lo ? lo : wide > hi ? hi : wide);
  } else if constexpr (std::is_floating_point_v<M>) {
    field = static_cast<M>(ToDouble(v));
  } else if constexpr (std::is_same_v<M, std::string>) {
    field = ToText(v);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    if (Error e = CheckNesting(v)) return e;
    field = v;
  } else if constexpr (IsSharedPtr<M>::value) {
    if (v.is_null()) return {};
    auto made = std::make_shared<typename M::element_type>();
    if (Error e = Assign(*made, v)) return e;
    field = std::move(made);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return {};  // only an array fills a list
    M items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (Error e = Assign(items[i], v[i])) return e;
    }
    field = std::move(items);
  } else if constexpr (Described<M>) {
    return MapInto(v, field);
  } else {
    static_assert(kAlwaysFalse<M>, "this field type cannot be mapped");
  }
  return {};
}

}  // namespace detail
}  // namespace ahu::json
