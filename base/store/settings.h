#pragma once
// The store's settings in the configuration file. The store is on only when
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
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/store/forwarder.h"
#include "base/store/store.h"

namespace ahu::store {

struct Settings {
  std::string dir;
  uint64_t maxMB = 1024;
  std::size_t maxInflight = 1000;
  uint32_t ratePerSecond = 2000;
  uint32_t maxPageCount = 0;  // tests: the file fills up as a disk would beyond it (0: off)

  bool Enabled() const { return !dir.empty(); }
  // The store's options (everything but its completions) and the forwarder's.
  Options MakeStoreOptions() const;
  ForwarderOptions MakeForwarderOptions() const;
};

// Reads the settings through the configuration reader (base/config).
Settings ReadSettings();

}  // namespace ahu::store
