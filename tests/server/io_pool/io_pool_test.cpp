// The pool's heartbeats: an io thread that a handler holds up is named as stalled until
// it turns again; the others, idle, are not.
#include "server/io_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "tests/support/wait.h"

namespace ahu::server {
namespace {

using namespace std::chrono_literals;
using Indexes = std::vector<std::size_t>;

TEST(IoPoolHeartbeats, AThreadHeldUpByAHandlerIsNamedUntilItTurnsAgain) {
  IoPool pool(3);
  EXPECT_EQ(pool.Stalled(0ms), Indexes{});  // no heartbeats, nothing to tell
  pool.StartHeartbeats(10ms);
  pool.Start();
  EXPECT_TRUE(testing::WaitUntil([&] { return pool.Stalled(500ms).empty(); }, 10s));

  std::promise<void> release;
  asio::post(*pool.Contexts()[1], [held = release.get_future()]() mutable { held.wait(); });
  EXPECT_TRUE(testing::WaitUntil([&] { return pool.Stalled(500ms) == Indexes{1}; }, 10s))
      << pool.Stalled(500ms).size();

  release.set_value();
  EXPECT_TRUE(testing::WaitUntil([&] { return pool.Stalled(500ms).empty(); }, 10s));
  pool.Stop();
}

TEST(FewestFirst, TakesTheThreadWithFewestAndEqualsInTurn) {
  using Counts = std::vector<std::size_t>;
  const struct {
    Counts open;
    std::size_t from;
    std::size_t chosen;
  } cases[] = {
      {{0, 0}, 0, 0},    {{1, 0}, 0, 1},       {{1, 1}, 1, 1},  // equals: the first from `from` on
      {{1, 1}, 2, 0},                                           // `from` wraps around
      {{3, 1, 1}, 0, 1},  // the first of the fewest after `from`
      {{3, 1, 1}, 2, 2}, {{2, 5, 0, 0}, 1, 2}, {{0, 5, 9, 0}, 2, 3}, {{7}, 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FewestFirst(c.open, c.from), c.chosen)
        << ::testing::PrintToString(c.open) << " from " << c.from;
  }
}

// Taken and released in any order, the threads never differ by more than one while
// connections only come, and the next ones go where some have left.
TEST(SessionSpread, StaysEvenAsConnectionsComeAndGo) {
  std::vector<asio::io_context> ios(3);
  SessionSpread spread({&ios[0], &ios[1], &ios[2]});
  std::vector<std::size_t> placed;
  for (int i = 0; i < 10; ++i) {
    placed.push_back(spread.Take());
    const auto open = spread.Open();
    EXPECT_LE(
        *std::max_element(open.begin(), open.end()) - *std::min_element(open.begin(), open.end()),
        1u);
  }
  EXPECT_EQ(spread.Open(), (std::vector<std::size_t>{4, 3, 3}));
  // Every connection of thread 0 leaves; the next four go there.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (placed[i] == 0) spread.Release(0);
  }
  EXPECT_EQ(spread.Open(), (std::vector<std::size_t>{0, 3, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(spread.Take(), 0u);
  EXPECT_EQ(spread.Open(), (std::vector<std::size_t>{3, 3, 3}));
  // Equal again: they take turns, from the one after the last taken.
  EXPECT_EQ(spread.Take(), 1u);
  EXPECT_EQ(spread.Take(), 2u);
}

}  // namespace
}  // namespace ahu::server
