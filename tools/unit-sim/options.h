#pragma once
// Command-line options of unit-sim.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ahu::unitsim {

// Misbehaviours that a unit's terminal can be told to show.
struct Faults {
  bool split = false;      // a status answer goes out in two chunks, the second one later
  bool badCrc = false;     // one byte of every status answer is flipped
  bool silent = false;     // the unit's answers are swallowed
  bool reconnect = false;  // each connection ends after reconnectAfter, then a new one opens
};

struct UnitOptions {
  std::string id;  // the registration packet, byte for byte
  Faults faults;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 9000;
  std::vector<UnitOptions> units;

  std::chrono::milliseconds reconnectAfter{30000};
  bool holdOld = false;  // keep the previous connection open when the reconnect fault fires
  std::size_t splitAt = 100;
  std::chrono::milliseconds splitDelay{300};

  bool retry = true;
  std::chrono::milliseconds retryMin{500};
  std::chrono::milliseconds retryMax{5000};
  std::chrono::milliseconds connectTimeout{3000};

  std::chrono::milliseconds tick{1000};  // period of the register simulation
  std::chrono::milliseconds packGap{5};  // quiet time that ends a chunk from the unit
  std::optional<uint64_t> seed;
};

struct ParseResult {
  std::optional<Options> options;  // empty on --help or on an error
  std::string message;             // usage text, or the error
  bool help = false;
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace ahu::unitsim
