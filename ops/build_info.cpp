#include "ops/build_info.h"

#include "revision.h"  // made at every build by cmake/revision.cmake

#ifndef AHU_VERSION
#define AHU_VERSION "unknown"
#endif

namespace ahu::ops {

std::string_view BuildVersion() { return AHU_VERSION; }
std::string_view BuildRevision() { return AHU_REVISION; }

}  // namespace ahu::ops
