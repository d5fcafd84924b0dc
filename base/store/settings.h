#pragma once
// The store's settings, as its user reads them (the gateway: from its configuration file)
// and hands them in. The store is on only when `dir` is set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/store/forwarder.h"
#include "base/store/store.h"

namespace ahu::store {

struct Settings {
  std::string dir;
  uint64_t maxMB = 1024;           // the most the store holds on disk, in MiB
  std::size_t maxInflight = 1000;  // sent and not yet acknowledged, at most (<= 65535)
  uint32_t ratePerSecond = 2000;   // messages sent per second, at most
  uint32_t maxPageCount = 0;       // tests: the file fills up as a disk would beyond it (0: off)

  bool Enabled() const { return !dir.empty(); }
  // The store's options (everything but its completions) and the forwarder's.
  Options MakeStoreOptions() const;
  ForwarderOptions MakeForwarderOptions() const;
};

}  // namespace ahu::store
