#pragma once
// The on-disk store's settings in the configuration file. The store is on only when
// Nimbra.StoreDir is set; without it the gateway keeps its uplink messages in memory.
// Nimbra.StoreMaxMB, Nimbra.StoreInflight and Nimbra.StoreRate take their defaults and
// bounds from the key table (schema/config_keys.h) when absent, not above 0, or larger.
#include "base/store/settings.h"

namespace ahu {

// Reads the settings through the configuration reader (base/config).
store::Settings ReadStoreSettings();

}  // namespace ahu
