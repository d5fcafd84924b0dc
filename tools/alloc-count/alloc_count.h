#pragma once
// Heap allocations made by the calling thread while a counting scope is open. Linking
// this library replaces the global operator new, so every allocation in the process
// passes through it; only those on a thread inside a scope are counted.
//
// Built a second way, as a library to preload (LD_PRELOAD) into a program that was not
// linked with it: then every allocation of every thread is counted as well, into a
// counter that another process can read (preload.cpp says how).
#include <cstdint>

namespace alloccount {

struct AllocCount {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

inline AllocCount operator-(const AllocCount& a, const AllocCount& b) {
  return {a.calls - b.calls, a.bytes - b.bytes};
}

// Two nested kinds: a whole measured loop, and the calls measured inside it.
enum class Scope { None, Loop, Call };

class ScopedCount {
 public:
  explicit ScopedCount(Scope scope);
  ~ScopedCount();
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;

 private:
  Scope previous_;
};

// Totals of this thread so far, for allocations made in a Loop scope (Call scopes
// included) and in Call scopes alone.
AllocCount LoopCount();
AllocCount CallCount();

}  // namespace alloccount
