#pragma once
// Print forms of described records for log lines:
//   PrintForm  "{1 0 0 0 0}"           field values in field order
//   PlusV      "{Valve1:1 Valve2:0}"   each value after its field name and a colon
// Values: integers in decimal, texts as they are, doubles in the general form
// (GeneralNumber), true/false, decoded values as PlainText, nested records in braces,
// an empty shared pointer as <nil> and a full one as & and the record.
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/json/convert.h"
#include "base/json/format.h"
#include "base/json/record.h"

namespace ahu::json {
namespace detail {

template <class M>
void AppendPrinted(std::string& out, const M& v, bool names);

template <Described R>
void AppendRecord(std::string& out, const R& record, bool names) {
  out.push_back('{');
  size_t index = 0;
  auto one = [&](const auto& field) {
    if (index++ > 0) out.push_back(' ');
    if (names) {
      out.append(field.name);
      out.push_back(':');
    }
    AppendPrinted(out, record.*field.member, names);
  };
  std::apply([&](const auto&... field) { (one(field), ...); }, Describe<R>::fields);
  out.push_back('}');
}

template <class M>
void AppendPrinted(std::string& out, const M& v, bool names) {
  if constexpr (std::is_same_v<M, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<M>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<M>) {
    out.append(GeneralNumber(v));
  } else if constexpr (std::is_same_v<M, std::string>) {
    out.append(v);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out.append(PlainText(v));
  } else if constexpr (std::is_same_v<M, Params>) {
    std::string json;
    Writer w(json);
    out.append(v.Write(w) ? "<invalid>" : json);
  } else if constexpr (IsSharedPtr<M>::value) {
    if (!v) {
      out.append("<nil>");
      return;
    }
    out.push_back('&');
    AppendPrinted(out, *v, names);
  } else if constexpr (IsVector<M>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(' ');
      AppendPrinted(out, v[i], names);
    }
    out.push_back(']');
  } else if constexpr (Described<M>) {
    AppendRecord(out, v, names);
  } else {
    static_assert(kAlwaysFalse<M>, "this field type has no print form");
  }
}

}  // namespace detail

template <Described R>
std::string PrintForm(const R& record) {
  std::string out;
  detail::AppendRecord(out, record, false);
  return out;
}

template <Described R>
std::string PlusV(const R& record) {
  std::string out;
  detail::AppendRecord(out, record, true);
  return out;
}

}  // namespace ahu::json
