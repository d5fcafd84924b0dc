#pragma once
// Whole lines on standard output from several threads: each line is written and flushed
// under one lock, so lines never interleave and a reader on a pipe sees them at once.
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace ahu::unitsim {

void WriteLine(std::string_view line);

template <typename... Args>
void Say(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ahu::unitsim
