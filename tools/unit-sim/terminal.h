#pragma once
// One simulated cellular terminal with its unit: the unit's thread serves Modbus on the pty,
// the link thread keeps a connection to the gateway (connect, registration packet, bridge,
// reconnect with backoff) for as long as the terminal runs.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "modbus_unit.h"
#include "options.h"
#include "stop.h"

namespace ahu::unitsim {

class Terminal {
 public:
  Terminal(const UnitOptions& unit, const Options& options, uint64_t seed);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Start();
  void Stop() { stop_.Fire(); }
  void Join();

  // The link has ended on its own (--no-retry).
  bool Finished() const { return finished_.load(); }
  // The link ended because a connection could not be made.
  bool ConnectFailed() const { return connectFailed_.load(); }

 private:
  void LinkLoop();
  // One connection from connect to its end; false when the link should end.
  bool ConnectOnce(std::chrono::milliseconds& backoff);
  bool Backoff(std::chrono::milliseconds& backoff);
  bool AfterBridge(int fd, const BridgeResult& result, std::chrono::milliseconds& backoff);

  UnitOptions unit_;
  const Options& options_;
  std::string address_;
  StopSignal stop_;
  ModbusUnit modbus_;
  std::thread unitThread_;
  std::thread linkThread_;
  std::vector<int> held_;  // old connections kept open by --hold-old
  std::atomic<bool> finished_{false};
  std::atomic<bool> connectFailed_{false};
};

}  // namespace ahu::unitsim
