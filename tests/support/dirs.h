#pragma once
// The project's source and build directories, as the build that compiled the tests knows
// them.
#include <filesystem>

namespace ahu::testing {

std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace ahu::testing
