/*
 * Copies the on-disk store's keys into one settings record, with the counts passing through
 * ReadCount before being cast to the record's unsigned types.
 */
#include "app/store_settings.h"

#include "schema/config_keys.h"

namespace ahu {

store::Settings ReadStoreSettings() {
  using schema::Key;
  using schema::ReadCount;
  store::Settings s;
  s.dir = schema::ReadText(Key("Nimbra.StoreDir"));
  s.maxMB = static_cast<uint64_t>(ReadCount(Key("Nimbra.StoreMaxMB")));
  s.maxInflight = static_cast<std::size_t>(ReadCount(Key("Nimbra.StoreInflight")));
  s.ratePerSecond = static_cast<uint32_t>(ReadCount(Key("Nimbra.StoreRate")));
  return s;
}

}  // namespace ahu
