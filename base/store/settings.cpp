/*
 * Copies plain settings into fresh option structs; store options not set here, such as batchDelay,
 * keep their defaults.
 */
#include "base/store/settings.h"

namespace ahu::store {

Options Settings::MakeStoreOptions() const {
  Options options;
  options.dir = dir;
  // MiB to bytes, shifted in 64 bits: 1024 becomes 1073741824.
  options.maxBytes = maxMB << 20;
  options.maxPageCount = maxPageCount;
  return options;
}

ForwarderOptions Settings::MakeForwarderOptions() const {
  ForwarderOptions options;
  options.maxInflight = maxInflight;
  options.ratePerSecond = ratePerSecond;
  return options;
}

}  // namespace ahu::store
