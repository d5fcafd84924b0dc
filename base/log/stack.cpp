// Call-stack listing for error and critical records (glibc backtrace). Function names
// of the executable itself need its symbols in the dynamic table: the log's link
// options add -rdynamic for every program that links it.
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/record.h"

namespace ahu::log {
namespace {

constexpr int kMaxFrames = 48;
constexpr int kOwnFramesWindow = 8;

// backtrace_symbols gives "module(mangled+0x1f) [0xaddr]"; the name part may be empty.
struct Frame {
  std::string_view module, name, offset;
};

Frame Split(std::string_view raw) {
  Frame f;
  auto open = raw.find('(');
  auto close = raw.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    f.module = raw;
    return f;
  }
  f.module = raw.substr(0, open);
  auto inner = raw.substr(open + 1, close - open - 1);
  auto plus = inner.rfind('+');
  f.name = inner.substr(0, plus);
  if (plus != std::string_view::npos) f.offset = inner.substr(plus + 1);
  return f;
}

std::string Demangle(std::string_view name) {
  if (name.empty()) return {};
  std::string mangled(name);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : mangled;
}

// The frames of the log's own write path, which lead every listing.
bool InsideLog(std::string_view function) {
  for (std::string_view own : {"ahu::log::StackListing", "ahu::log::Write(", "ahu::log::Errorf<",
                               "ahu::log::Criticalf<"}) {
    if (function.find(own) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string StackListing() {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  if (!symbols) return {};

  std::vector<Frame> split;
  std::vector<std::string> functions;
  for (int i = 0; i < count; ++i) {
    split.push_back(Split(symbols.get()[i]));
    functions.push_back(Demangle(split.back().name));
  }
  // The listing starts after the log's own frames. They lead the stack, but a wrapper
  // (a sanitizer's interceptor of backtrace) may stand before them.
  int first = 0;
  for (int i = 0; i < count && i < kOwnFramesWindow; ++i) {
    if (InsideLog(functions[i])) first = i + 1;
  }

  std::string out;
  int number = 0;
  for (int i = first; i < count; ++i) {
    const Frame& f = split[i];
    const std::string& function = functions[i];
    if (!out.empty()) out += '\n';
    if (function.empty() && !f.offset.empty()) {
      // A function without an exported name: module and offset, as addr2line takes them.
      out += fmt::format("{}. {}+{}", ++number, f.module, f.offset);
    } else if (function.empty()) {
      out += fmt::format("{}. {} [{}]", ++number, f.module, frames[i]);
    } else {
      out += fmt::format("{}. {}+{} ({})", ++number, function, f.offset, f.module);
    }
  }
  return out;
}

}  // namespace ahu::log
