#pragma once
// The terminal's byte pipe: gateway bytes go to the unit's serial line (the pty master)
// unchanged; the unit's bytes are gathered into chunks, as a cellular terminal packs serial
// data by idle time, and sent to the gateway one write per chunk, with faults applied.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "stop.h"

namespace ahu::unitsim {

struct BridgeSettings {
  Faults faults;
  std::size_t splitAt = 100;
  std::chrono::milliseconds splitDelay{300};
  std::chrono::milliseconds packGap{5};
  std::optional<std::chrono::milliseconds> lifetime;  // the reconnect fault
};

enum class BridgeEnd { kStopped, kGatewayClosed, kLost, kLifetimeOver };

struct BridgeResult {
  BridgeEnd end;
  std::string detail;
};

// Copies bytes between the connection and the pty master until one of the ends in
// BridgeEnd. Leaves both descriptors open.
BridgeResult RunBridge(int socket, int master, const std::string& id,
                       const BridgeSettings& settings, const StopSignal& stop);

// Drops whatever the unit sent that nobody has read, such as an answer meant for a
// connection that has ended.
void DiscardPending(int master);

// The offset that the badcrc fault flips, inside an unused register of a status answer.
inline constexpr std::size_t kCorruptedOffset = 3 + 2 * 50;

bool IsStatusAnswer(const std::vector<uint8_t>& chunk);

}  // namespace ahu::unitsim
