#pragma once
// Heap allocations made by the calling thread while a counting scope is open. The tool
// replaces the global operator new, so every allocation in the process passes through it;
// only those on a thread inside a scope are counted.
#include <cstdint>

namespace reportbench {

struct AllocCount {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

// Two nested kinds: the whole measured loop, and the report calls inside it.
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

}  // namespace reportbench
