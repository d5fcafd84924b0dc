// The pool's heartbeats: an io thread that a handler holds up is named as stalled until
// it turns again; the others, idle, are not.
#include "server/io_pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ahu::server
