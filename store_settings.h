#pragma once
// The on-disk store's settings in the configuration file. The store is on only when
// Nimbra.StoreDir is set; without it the gateway keeps its uplink messages in memory.
//
//   Nimbra.StoreDir       directory of the store's file (created if absent)
//   Nimbra.StoreMaxMB     the most the store holds on disk, in MiB (1024); when full, the
//                         oldest messages go first
//   Nimbra.StoreInflight  messages sent to the broker and not yet acknowledged, at most
//                         (1000; at most 65535, the packet identifiers)
//   Nimbra.StoreRate      messages sent per second, at most (2000)
// An absent key, or one that is not a positive number, takes the default; larger values
// than the limits above are cut down to them.
#include "base/store/settings.h"

namespace ahu {

// Reads the settings through the configuration reader (base/config).
store::Settings ReadStoreSettings();

}  // namespace ahu
