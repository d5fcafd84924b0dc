// Number texts. std::to_chars gives the shortest digits that read back exactly; the
// functions here only choose between its fixed and scientific layouts.
#include "base/json/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/json/writer.h"

namespace ahu::json {
namespace {

// Fixed layout of any double needs at most 309 digits before the point and 324 after.
constexpr size_t kFixedMax = 400;

const char* NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string Fixed(double v) {
  char buf[kFixedMax];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Shortest scientific layout: "1.5e-07", "1e+21" (at least two exponent digits).
std::string Scientific(double v, int* exponent) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  if (exponent) *exponent = std::atoi(text.c_str() + text.find('e') + 1);
  return text;
}

}  // namespace

Error AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return Error::Format("json: unsupported value: {}", NonFinite(v));
  const double magnitude = std::fabs(v);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    char buf[64];  // at most 21 digits before the point, 24 after
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return {};
  }
  std::string text = Scientific(v, nullptr);
  // One exponent digit where it suffices for negative exponents: "1e-7", not "1e-07".
  const size_t e = text.find('e');
  if (text[e + 1] == '-' && text[e + 2] == '0' && text.size() == e + 4) text.erase(e + 2, 1);
  out.append(text);
  return {};
}

std::string PlainNumber(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  return Fixed(v);
}

std::string GeneralNumber(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  int exponent = 0;
  std::string scientific = Scientific(v, &exponent);
  if (exponent < -4 || exponent >= 6) return scientific;
  return Fixed(v);
}

}  // namespace ahu::json
