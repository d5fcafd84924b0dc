#pragma once
// What the build is: the version of the program and the source revision it was built from
// (the commit, with "-dirty" when the tree had changes; "unknown" outside a checkout).
#include <string_view>

namespace ahu::ops {

std::string_view BuildVersion();
std::string_view BuildRevision();

}  // namespace ahu::ops
