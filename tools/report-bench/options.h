#pragma once
// Command line of report-bench.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace reportbench {

struct Options {
  uint64_t reports = 200'000;  // devSend reports in the measured run
  uint64_t units = 100;        // sub-device identifiers, cycled
  uint64_t batch = 100;        // reports between two turns of the io_context
  // Reports allowed ahead of the subscriber; 0 for none (a burst, which overruns the MQTT
  // client's store of 65535 unacknowledged messages once the broker falls behind).
  uint64_t window = 10'000;
  // How long delivery may stall before the missing messages are counted as lost.
  std::chrono::milliseconds settle{5'000};
  // The on-disk store (Nimbra.StoreDir) in this directory, emptied first; off when empty.
  std::string storeDir;
  uint64_t storeRate = 1'000'000;  // Nimbra.StoreRate: high, so as not to limit the figure
  uint64_t storeInflight = 1'000;  // Nimbra.StoreInflight
  // MQTT over TLS (Nimbra.UseTls): the broker's listener takes TLS only and requires a
  // client certificate; certificates made for the run.
  bool tls = false;
};

extern const char* const kUsage;

// nullopt (and a message on stderr) for a bad command line; `help` set for --help.
std::optional<Options> ParseOptions(int argc, char** argv, bool& help);

}  // namespace reportbench
