#include "base/async/handler_memory.h"

#include <array>
#include <new>

namespace ahu::async {
namespace {

// Size classes of 64 bytes up to 1 KiB; a handler larger than that is rare and comes
// from the heap each time.
constexpr std::size_t kStep = 64;
constexpr std::size_t kClasses = 16;
// Blocks kept per class and thread at most: a bound for blocks that wander in from
// another thread, far above what the operations of one loop hold at once.
constexpr std::size_t kMostKept = std::size_t{1} << 18;

struct FreeBlock {
  FreeBlock* next;
};

// Set once the thread's lists have gone (at its end): a handler destroyed after that
// (by an io_context that outlives them) frees its block to the heap.
thread_local bool listsGone = false;

struct Lists {
  std::array<FreeBlock*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};

  ~Lists() {
    listsGone = true;
    for (FreeBlock* block : head) {
      while (block != nullptr) {
        FreeBlock* next = block->next;
        ::operator delete(block);
        block = next;
      }
    }
  }
};

Lists& ThreadLists() {
  thread_local Lists lists;
  return lists;
}

// The class of a block of `size` bytes, or kClasses when there is none.
std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kStep; }

}  // namespace

void* PoolAllocate(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (c >= kClasses || listsGone) return ::operator new(size);
  Lists& lists = ThreadLists();
  if (FreeBlock* block = lists.head[c]) {
    lists.head[c] = block->next;
    --lists.count[c];
    return block;
  }
  return ::operator new((c + 1) * kStep);
}

void PoolDeallocate(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  const std::size_t c = ClassOf(size);
  if (c >= kClasses || listsGone) {
    ::operator delete(p);
    return;
  }
  Lists& lists = ThreadLists();
  if (lists.count[c] >= kMostKept) {
    ::operator delete(p);
    return;
  }
  auto* block = static_cast<FreeBlock*>(p);
  block->next = lists.head[c];
  lists.head[c] = block;
  ++lists.count[c];
}

std::size_t PoolFreeBlocks() {
  if (listsGone) return 0;
  std::size_t n = 0;
  for (std::size_t c : ThreadLists().count) n += c;
  return n;
}

}  // namespace ahu::async
