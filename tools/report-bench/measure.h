#pragma once
// The measured run: devSend reports through Gateway::ReportStatus on the io thread, the
// way device sessions make them, and their delivery to a subscriber of the broker.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nimbra-sdk/v2/gateway.h"
#include "schema/status.h"
#include "tools/alloc-count/alloc_count.h"
#include "tools/report-bench/options.h"
#include "tools/report-bench/subscriber.h"

namespace reportbench {

using alloccount::AllocCount;

struct Unit {
  std::string subDeviceId;
  ahu::schema::StatusResponse status;
};

// `count` units with terminal-like identifiers and plausible, differing readings.
std::vector<Unit> MakeUnits(uint64_t count);

struct CpuTime {
  double process = 0;   // seconds, every thread of this process
  double ioThread = 0;  // seconds, the thread that runs the io_context
};

struct Results {
  std::string error;          // set when the run could not be made
  uint64_t failedCalls = 0;   // ReportStatus calls that returned an error
  double publishSeconds = 0;  // the loop of ReportStatus calls
  double callSeconds = 0;     // the time spent inside those calls
  uint64_t received = 0;      // messages the subscriber got in the run (QoS 1: may
                              // hold duplicates)
  double receiveSeconds = 0;  // from the first call to the last message received
  AllocCount inCalls;         // inside ReportStatus
  AllocCount wholeRun;        // on the io thread from the first call to the last delivery
  CpuTime cpu;                // from the first call to the last delivery
};

// Waits until a probe report reaches the subscriber (so the session and the subscription
// stand), then measures. Runs on the io thread; fills `results`.
asio::awaitable<void> Measure(nimbra::v2::Gateway& gateway, const Subscriber& subscriber,
                              const std::vector<Unit>& units, const Options& options,
                              Results& results);

}  // namespace reportbench
