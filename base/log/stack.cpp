// Call-stack listing for error and critical records (glibc backtrace). Function names
// of the executable itself need its symbols in the dynamic table: the log's link
// options add -rdynamic for every program that links it. Each return address is
// resolved once; a record then costs the unwinding and the text.
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What one return address prints as, after its number: resolved (a symbol lookup, which
// in a program of many exported symbols costs microseconds a frame, and demangling) the
// first time the address is seen, then kept. The addresses are the program's code, so
// the cache stays small; it is bounded all the same, and entries are never removed, so
// a pointer to one stays valid without the lock.
struct Resolved {
  std::string text;
  bool insideLog = false;  // a frame of the log's own write path
  bool ok = false;         // false: the lookup itself failed (no memory); never kept
};

constexpr std::size_t kMaxCached = 1 << 14;

std::shared_mutex cacheMutex;
std::unordered_map<void*, Resolved>& Cache() {
  static auto* cache = new std::unordered_map<void*, Resolved>();  // never destroyed
  return *cache;
}

Resolved Resolve(void* address) {
  Resolved r;
  std::unique_ptr<char*, void (*)(void*)> symbol(backtrace_symbols(&address, 1), std::free);
  if (!symbol) return r;
  r.ok = true;
  const Frame f = Split(symbol.get()[0]);
  const std::string function = Demangle(f.name);
  r.insideLog = InsideLog(function);
  if (function.empty() && !f.offset.empty()) {
    // A function without an exported name: module and offset, as addr2line takes them.
    r.text = fmt::format("{}+{}", f.module, f.offset);
  } else if (function.empty()) {
    r.text = fmt::format("{} [{}]", f.module, address);
  } else {
    r.text = fmt::format("{}+{} ({})", function, f.offset, f.module);
  }
  return r;
}

// The resolved form of each address, from the cache where it is known.
void ResolveAll(void* const* frames, int count, const Resolved** out,
                std::vector<Resolved>& uncached) {
  int missing = 0;
  {
    std::shared_lock lock(cacheMutex);
    const auto& cache = Cache();
    for (int i = 0; i < count; ++i) {
      auto it = cache.find(frames[i]);
      out[i] = it == cache.end() ? nullptr : &it->second;
      if (!out[i]) ++missing;
    }
  }
  if (missing == 0) return;
  // Resolved outside the lock: other threads' records go on meanwhile.
  uncached.reserve(static_cast<std::size_t>(missing));
  std::vector<int> at;
  for (int i = 0; i < count; ++i) {
    if (out[i]) continue;
    uncached.push_back(Resolve(frames[i]));
    at.push_back(i);
  }
  std::unique_lock lock(cacheMutex);
  auto& cache = Cache();
  for (std::size_t k = 0; k < at.size(); ++k) {
    const int i = at[k];
    if (!uncached[k].ok || (cache.size() >= kMaxCached && !cache.contains(frames[i]))) {
      out[i] = &uncached[k];  // printed, not kept
      continue;
    }
    out[i] = &cache.try_emplace(frames[i], std::move(uncached[k])).first->second;
  }
}

}  // namespace

std::string StackListing() {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const Resolved* resolved[kMaxFrames];
  std::vector<Resolved> uncached;
  ResolveAll(frames, count, resolved, uncached);
  for (int i = 0; i < count; ++i) {
    if (!resolved[i]->ok) return {};  // as when the symbols could not be had at all
  }

  // The listing starts after the log's own frames. They lead the stack, but a wrapper
  // (a sanitizer's interceptor of backtrace) may stand before them.
  int first = 0;
  for (int i = 0; i < count && i < kOwnFramesWindow; ++i) {
    if (resolved[i]->insideLog) first = i + 1;
  }

  std::string out;
  out.reserve(static_cast<std::size_t>(count - first) * 96);
  int number = 0;
  for (int i = first; i < count; ++i) {
    if (!out.empty()) out += '\n';
    out += std::to_string(++number);
    out += ". ";
    out += resolved[i]->text;
  }
  return out;
}

}  // namespace ahu::log
