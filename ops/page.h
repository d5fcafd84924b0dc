#pragma once
// The status page (ops/page.html), built into the program.
#include <string_view>

namespace ahu::ops {

std::string_view StatusPage();

}  // namespace ahu::ops
