#pragma once
// Command line of the load generator.
#include <cstdint>
#include <optional>
#include <string>

namespace loadterm {

struct Options {
  std::string host = "127.0.0.1";  // the gateway's terminal port
  uint16_t port = 8080;
  int count = 1000;        // terminals to open
  int sources = 0;         // loopback source addresses 127.0.0.1 ..; 0: as many as needed
  int connectRate = 5000;  // new connections per second at most
  int seconds = 0;         // run time; 0: until SIGINT or SIGTERM
  int pid = 0;             // a process whose resident memory is printed with the figures
  int firstId = 1;         // the first terminal's number in its "T%06d" packet
  // A unit on a serial line takes time to answer (173 bytes at 9600 baud: about 180 ms).
  // An answer that came at once could join the registration packet in the gateway's
  // first read, which then takes both as the identifier.
  int answerDelayMs = 100;
  int pollIntervalMs = 10'000;  // the gateway's poll interval, for the lateness figures
  int sequenceRegister = -1;    // register that numbers each terminal's answers; -1: none
  int reconnectMs = 0;          // wait before connecting again; 0: a closed terminal ends
  bool silent = false;          // register, then answer nothing (every poll times out)
  bool badCrc = false;          // answer every poll with a CRC that does not match
};

// Parses argv; prints the usage and returns nothing when the line is wrong or --help.
std::optional<Options> ParseOptions(int argc, char** argv);

// Source addresses needed so that no address runs out of ephemeral ports.
int SourcesFor(int count);

}  // namespace loadterm
