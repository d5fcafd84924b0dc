#include "tools/alloc-count/alloc_count.h"

#include <cstdlib>
#include <new>

namespace alloccount {
#ifdef ALLOC_COUNT_PRELOAD
void CountInProcess(std::size_t size);  // preload.cpp
#endif

namespace {

// Plain thread-locals with constant initialisers: no guard, no allocation on first use.
thread_local Scope scope = Scope::None;
thread_local AllocCount loop;
thread_local AllocCount call;

void Count(std::size_t size) {
#ifdef ALLOC_COUNT_PRELOAD
  CountInProcess(size);
#endif
  if (scope == Scope::None) return;
  ++loop.calls;
  loop.bytes += size;
  if (scope == Scope::Call) {
    ++call.calls;
    call.bytes += size;
  }
}

}  // namespace

ScopedCount::ScopedCount(Scope s) : previous_(scope) { scope = s; }
ScopedCount::~ScopedCount() { scope = previous_; }

AllocCount LoopCount() { return loop; }
AllocCount CallCount() { return call; }

}  // namespace alloccount

// The replaced allocation functions. libstdc++ builds the array and nothrow forms on
// these two, so they cover every new expression. GCC takes the free() inside a
// replacement operator delete for a mismatch; it pairs with the malloc() above it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  alloccount::Count(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
  alloccount::Count(size);
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = ((size ? size : 1) + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
