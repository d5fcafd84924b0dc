#pragma once
// JSON for the gateway: a compact writer with our exact escaping rules, record
// descriptions (field name, JSON key, member) shared by the writer, the record mapping
// and the print forms used in log lines.
//
// The interface in brief:
//
//   Writer w(out);                         appends to std::string& out
//   w.BeginObject(); w.Key("k"); w.String("v"); w.Int(-1); w.Uint(1); w.Bool(true);
//   w.Null(); w.EndObject(); w.BeginArray(); w.EndArray();  commas are automatic
//   Error w.Double(double)                 error for NaN and infinities
//   Error w.Value(const nlohmann::json&)   any decoded value (object keys in their order)
//   void AppendQuoted(std::string& out, std::string_view bytes)   a JSON string
//
//   Describe<R>: specialise with `static constexpr auto fields = std::make_tuple(
//       Field{"Power", "power", &R::Power}, ...);` in the record's own header.
//   Field types supported: int64_t, uint16_t, double, bool, std::string, nlohmann::json,
//   another described record, std::shared_ptr<described record> (null when empty).
//
//   Error Write(Writer&, const R&)          every field, in field order
//   std::string ToString(const R&)         compact JSON text (records that cannot fail)
//   Error MapInto(const nlohmann::json&, R&)  the record mapping rules; error text
//                                          "convert params to map failed: %v" where due
//   std::string PrintForm(const R&)        "{1 0 0 0 0}": values in field order
//   std::string PlusV(const R&)            "{Name:value Name:value}" (the %+v form)
//   uint16_t ToUint16(const nlohmann::json&); int64_t ToInt64(...); std::string ToText(...)
//
//   Params: a cheap, non-owning "value the writer can write"; ParamsOf(record) or
//   ParamsOf(const nlohmann::json&). Error Params::Write(Writer&) const.
//
// Also here: Writer::Raw, AppendDouble, PlainNumber/GeneralNumber (format.h); ToUint64,
// ToDouble, ToBool and PlainText, the "%v" form of a value (convert.h); NormaliseKey;
// std::vector fields (written as arrays, mapped from arrays); a default Params writes null.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error/error.h"
#include "base/json/convert.h"
#include "base/json/format.h"
#include "base/json/mapping.h"
#include "base/json/params.h"
#include "base/json/print.h"
#include "base/json/record.h"
#include "base/json/writer.h"
