#pragma once
// Plain texts of numbers, for record mapping, error texts and log lines.
#include <string>

namespace ahu::json {

// The shortest decimal text that reads back as `v`, never in exponent form: 3 -> "3",
// 2.5 -> "2.5", 1e21 -> "1000000000000000000000". "NaN", "+Inf", "-Inf" otherwise.
std::string PlainNumber(double v);

// The general form used by log lines ("%v"): like PlainNumber, but in exponent form
// when the decimal exponent is below -4 or at least 6: 1e6 -> "1e+06",
// 1.5e-7 -> "1.5e-07", 123456 -> "123456".
std::string GeneralNumber(double v);

}  // namespace ahu::json
