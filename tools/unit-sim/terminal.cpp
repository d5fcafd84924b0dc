/*
 * Runs one unit and its gateway link on two threads that share the pty and one stop signal.
 * LinkLoop repeats ConnectOnce, which connects, sends the identifier, bridges until the connection
 * ends and lets AfterBridge decide what follows; true means go round again, false ends the link.
 * The backoff lives in LinkLoop and is passed by reference, so it carries over from one attempt to
 * the next.
 */
#include "terminal.h"

#include <unistd.h>

#include <algorithm>

#include "console.h"
#include "net.h"

namespace ahu::unitsim {

// options_ is a reference, so the Options object must outlive the terminal.
Terminal::Terminal(const UnitOptions& unit, const Options& options, uint64_t seed)
    : unit_(unit),
      options_(options),
      address_(JoinHostPort(options.host, options.port)),
      modbus_(unit.id, seed, options.tick) {}

Terminal::~Terminal() {
  Stop();
  Join();
}

void Terminal::Start() {
  unitThread_ = std::thread([this] { modbus_.Run(stop_); });
  linkThread_ = std::thread([this] {
    LinkLoop();
    finished_ = true;
  });
}

void Terminal::Join() {
  // The link is joined first because it may end on its own under --no-retry, and held_ belongs to
  // its thread until then.
  if (linkThread_.joinable()) linkThread_.join();
  // The unit outlives its link only until the terminal is stopped.
  Stop();
  if (unitThread_.joinable()) unitThread_.join();
  for (int fd : held_) close(fd);
  held_.clear();
}

void Terminal::LinkLoop() {
  auto backoff = options_.retryMin;
  while (!stop_.Fired() && ConnectOnce(backoff)) {
  }
}

bool Terminal::Backoff(std::chrono::milliseconds& backoff) {
  const bool slept = stop_.SleepFor(backoff);
  // The doubled value is for the next call: the defaults give 500, 1000, 2000, 4000 and then 5000
  // ms.
  backoff = std::min(backoff * 2, options_.retryMax);
  return slept;
}

bool Terminal::ConnectOnce(std::chrono::milliseconds& backoff) {
  std::string error;
  const int fd = ConnectTcp(options_.host, options_.port, options_.connectTimeout, stop_, error);
  if (fd < 0) {
    if (stop_.Fired()) return false;
    if (!options_.retry) {
      Say("unit {}: connect to {} failed: {}; not retrying", unit_.id, address_, error);
      connectFailed_ = true;
      return false;
    }
    Say("unit {}: connect to {} failed: {}; retrying in {} ms", unit_.id, address_, error,
        backoff.count());
    return Backoff(backoff);
  }
  DiscardPending(modbus_.MasterFd());
  // The registration packet goes out alone, in one write, before any unit byte.
  const auto* id = reinterpret_cast<const uint8_t*>(unit_.id.data());
  if (!WriteAll(fd, {id, unit_.id.size()}, stop_, error)) {
    close(fd);
    if (stop_.Fired()) return false;
    Say("unit {}: registration to {} failed: {}", unit_.id, address_, error);
    return options_.retry && Backoff(backoff);
  }
  Say("unit {}: connected to {}, registration sent ({} bytes)", unit_.id, address_,
      unit_.id.size());
  // Reset only after the registration is written; a bare connect is not enough to end the growing
  // delays.
  backoff = options_.retryMin;

  BridgeSettings settings{unit_.faults, options_.splitAt, options_.splitDelay, options_.packGap,
                          std::nullopt};
  // With --hold-old the fault fires once: one stale connection beside one live one.
  const bool heldOne = options_.holdOld && !held_.empty();
  if (unit_.faults.reconnect && !heldOne) settings.lifetime = options_.reconnectAfter;
  const BridgeResult result = RunBridge(fd, modbus_.MasterFd(), unit_.id, settings, stop_);
  // Hands over fd: each path in AfterBridge closes it or puts it in held_.
  return AfterBridge(fd, result, backoff);
}

bool Terminal::AfterBridge(int fd, const BridgeResult& result, std::chrono::milliseconds& backoff) {
  switch (result.end) {
    case BridgeEnd::kStopped:
      close(fd);
      return false;
    case BridgeEnd::kLifetimeOver:
      if (options_.holdOld) {
        held_.push_back(fd);
        Say("unit {}: reconnect fault: old connection left open, opening another", unit_.id);
      } else {
        close(fd);
        Say("unit {}: reconnect fault: connection closed, reconnecting", unit_.id);
      }
      // No backoff here, and options_.retry is not consulted: a planned end reconnects at once,
      // even with --no-retry.
      return true;
    case BridgeEnd::kGatewayClosed:
    case BridgeEnd::kLost:
      break;
  }
  close(fd);
  const std::string why = result.end == BridgeEnd::kGatewayClosed
                              ? "connection closed by the gateway"
                              : "connection lost: " + result.detail;
  if (!options_.retry) {
    Say("unit {}: {}; not retrying", unit_.id, why);
    return false;
  }
  Say("unit {}: {}; reconnecting in {} ms", unit_.id, why, backoff.count());
  return Backoff(backoff);
}

}  // namespace ahu::unitsim
