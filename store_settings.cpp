#include "store_settings.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/config/config.h"

namespace ahu {
namespace {

// Beyond this the size in bytes would not fit; far beyond any disk anyway (16 TiB).
constexpr int64_t kMaxMB = int64_t{1} << 24;
constexpr int64_t kMaxInflight = 65535;
constexpr int64_t kMaxRate = 1'000'000'000;

int64_t Positive(std::string_view key, int64_t fallback, int64_t most) {
  const int64_t value = config::GetInt(key);
  return value > 0 ? std::min(value, most) : fallback;
}

}  // namespace

store::Settings ReadStoreSettings() {
  store::Settings s;
  s.dir = config::GetString("Nimbra.StoreDir");
  s.maxMB = static_cast<uint64_t>(Positive("Nimbra.StoreMaxMB", 1024, kMaxMB));
  s.maxInflight = static_cast<std::size_t>(Positive("Nimbra.StoreInflight", 1000, kMaxInflight));
  s.ratePerSecond = static_cast<uint32_t>(Positive("Nimbra.StoreRate", 2000, kMaxRate));
  return s;
}

}  // namespace ahu
