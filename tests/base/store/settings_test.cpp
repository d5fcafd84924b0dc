// The store's settings carried over to the store's and the forwarder's options.
#include "base/store/settings.h"

#include <gtest/gtest.h>

namespace ahu::store {
namespace {

TEST(StoreSettingsOptions, CarryOverToTheStoreAndTheForwarder) {
  Settings s;
  s.dir = "/data/store";
  s.maxMB = 3;
  s.maxInflight = 7;
  s.ratePerSecond = 9;
  const Options store = s.MakeStoreOptions();
  EXPECT_EQ(store.dir, "/data/store");
  // Megabytes become bytes by a shift of 20: 3 MB is 3145728 bytes.
  EXPECT_EQ(store.maxBytes, 3u << 20);
  const ForwarderOptions forwarder = s.MakeForwarderOptions();
  EXPECT_EQ(forwarder.maxInflight, 7u);
  EXPECT_EQ(forwarder.ratePerSecond, 9u);
}

}  // namespace
}  // namespace ahu::store
