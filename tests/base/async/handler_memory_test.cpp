// The handler memory pool: a block given back is the next one of its size class that the
// thread takes, and what is larger than the largest class is not kept.
#include "base/async/handler_memory.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>
#include <vector>

namespace ahu::async {
namespace {

TEST(HandlerMemory, BlocksComeBackBySizeClass) {
  struct Case {
    std::size_t first, second;  // the size given back, then the size taken
    bool kept;                  // the block given back is kept in the thread's lists
    bool same;                  // and the one taken next is it
  };
  const Case cases[] = {
      {1, 1, true, true},         {1, 64, true, true},
      {64, 1, true, true},        {65, 128, true, true},
      {100, 64, true, false},  // another class
      {64, 65, true, false},      {1024, 1000, true, true},
      {1025, 1025, false, false},  // beyond the classes: the heap's
  };
  for (const Case& c : cases) {
    void* a = PoolAllocate(c.first);
    const std::size_t before = PoolFreeBlocks();
    PoolDeallocate(a, c.first);
    EXPECT_EQ(PoolFreeBlocks(), before + (c.kept ? 1 : 0)) << c.first;
    void* b = PoolAllocate(c.second);
    if (c.kept) {
      EXPECT_EQ(a == b, c.same) << c.first << " then " << c.second;
    }
    PoolDeallocate(b, c.second);
  }
}

// Each thread keeps its own lists: what one thread gives back, another does not take.
TEST(HandlerMemory, ListsArePerThread) {
  void* mine = PoolAllocate(200);
  PoolDeallocate(mine, 200);
  const std::size_t kept = PoolFreeBlocks();
  void* theirs = nullptr;
  std::thread([&] {
    theirs = PoolAllocate(200);
    EXPECT_EQ(PoolFreeBlocks(), 0u);
    PoolDeallocate(theirs, 200);
    EXPECT_EQ(PoolFreeBlocks(), 1u);
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(PoolFreeBlocks(), kept);
  EXPECT_EQ(PoolAllocate(200), mine);
  PoolDeallocate(mine, 200);
}

// A handler bound with Pooled takes its memory from the pool, and gives it back there
// before it runs: the next handler of its size reuses it.
TEST(HandlerMemory, PooledHandlersReuseOneBlock) {
  asio::io_context io(1);
  int ran = 0;
  std::vector<std::size_t> freeWhileRunning;
  for (int i = 0; i < 100; ++i) {
    asio::post(io, Pooled([&] {
                 ++ran;
                 freeWhileRunning.push_back(PoolFreeBlocks());
               }));
    io.restart();
    io.poll();
  }
  EXPECT_EQ(ran, 100);
  const std::size_t first = freeWhileRunning.front();
  for (std::size_t n : freeWhileRunning) EXPECT_EQ(n, first);  // the same block, in and out
  EXPECT_GE(first, 1u);
}

}  // namespace
}  // namespace ahu::async
