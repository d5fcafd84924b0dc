/*
 * Returns the two directory paths fixed when this code is compiled.
 */
#include "tests/support/dirs.h"

namespace ahu::testing {

std::filesystem::path SourceDir() { return AHU_SOURCE_DIR; }

std::filesystem::path BinaryDir() { return AHU_BINARY_DIR; }

}  // namespace ahu::testing
