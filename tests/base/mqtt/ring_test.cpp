// The store's ring against std::deque as the model: the same pushes, pops, erasures and
// indexing in a long pseudo-random sequence, which wraps the ring and makes it grow
// while it is wrapped.
#include "base/mqtt/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace ahu::mqtt {
namespace {

TEST(Ring, BehavesAsADequeThroughWrapsAndGrowth) {
  Ring<std::string> ring;
  std::deque<std::string> model;
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 20'000; ++step) {
    const unsigned op = random() % 100;
    if (op < 55) {
      // Long enough to live on the heap: a slot that kept a moved-from buffer would show.
      std::string value = "value number " + std::to_string(next++) + std::string(20, 'x');
      ring.push_back(value);
      model.push_back(value);
    } else if (op < 97) {
      if (model.empty()) continue;
      ASSERT_EQ(ring.front(), model.front()) << "step " << step;
      ring.pop_front();
      model.pop_front();
    } else {
      const auto drop = [](const std::string& v) { return v[13] == '3'; };  // numbers 3, 3x, 3xx..
      ring.erase_if(drop);
      std::erase_if(model, drop);
    }
    ASSERT_EQ(ring.size(), model.size()) << "step " << step;
    if (!model.empty()) {
      ASSERT_EQ(ring.back(), model.back()) << "step " << step;
      const std::size_t i = random() % model.size();
      ASSERT_EQ(ring[i], model[i]) << "step " << step << ", index " << i;
    }
  }
  std::deque<std::string> visited;
  ring.for_each([&](std::string& v) { visited.push_back(v); });
  EXPECT_EQ(visited, model);
}

}  // namespace
}  // namespace ahu::mqtt
