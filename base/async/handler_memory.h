#pragma once
// Memory for the handlers of operations that are started again and again, many at once:
// the readiness wait that every terminal connection keeps pending, the timers of the
// loop's timer queues. Asio recycles a handler's memory through a cache of a few blocks
// per thread, which a loop with thousands of such operations in flight outruns (a turn
// that completes more of them than the cache holds frees the rest, and the next turn
// allocates them again). PoolAllocator keeps every block it is given back, in free lists
// of the thread that gives it back, by size class; bind it to a handler with Pooled.
//
// For operations that are started and completed on one thread. A block freed on another
// thread joins that thread's lists (harmless, but it does not come back).
#include <asio/bind_allocator.hpp>
#include <cstddef>
#include <utility>

namespace ahu::async {

void* PoolAllocate(std::size_t size);
void PoolDeallocate(void* block, std::size_t size) noexcept;
// Blocks kept in this thread's lists now (for tests and benchmarks).
std::size_t PoolFreeBlocks();

template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(PoolAllocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t n) noexcept { PoolDeallocate(p, sizeof(T) * n); }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// `handler` with its memory from the thread's pool.
template <class Handler>
auto Pooled(Handler&& handler) {
  return asio::bind_allocator(PoolAllocator<void>(), std::forward<Handler>(handler));
}

}  // namespace ahu::async
