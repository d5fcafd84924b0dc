#pragma once
// One simulated terminal: registers, then answers the gateway's Modbus requests as the
// unit behind it would.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/load-terminals/histogram.h"

namespace loadterm {

struct Stats {
  int64_t held = 0;     // connections open now
  int64_t answers = 0;  // status answers sent, in all
  int64_t echoes = 0;   // write echoes sent, in all
  int64_t ignored = 0;  // requests left unanswered by silent units, in all
  int64_t connectFailures = 0;
  int64_t closed = 0;      // connections that ended after they were made
  int64_t reconnects = 0;  // connections made after a terminal's first one
  // Per terminal, the time between two status polls minus the poll interval, in µs.
  Histogram lateness;
  // Per terminal, from its connection to the first status poll, in µs.
  Histogram firstPoll;
};

struct Behaviour {
  // A unit on a serial line takes time to answer (173 bytes at 9600 baud: about 180 ms).
  std::chrono::milliseconds answerDelay{100};
  // The interval the gateway is expected to poll at; lateness is measured against it.
  std::chrono::milliseconds pollInterval{10'000};
  // The register (0 to 83) of every status answer that carries the terminal's answer
  // number: 1 in its first answer, counting on across reconnections (16 bits, so it
  // wraps after 65,535 answers). -1: every answer is the same.
  int sequenceRegister = -1;
  // The wait before a terminal connects again once its connection has ended or could
  // not be made, with the same identifier; 0: the terminal ends instead.
  std::chrono::milliseconds reconnect{0};
  // Answers nothing: the unit behind the terminal is off or broken.
  bool silent = false;
  // Answers every status poll with a CRC that does not match (a noisy serial line).
  bool badCrc = false;
};

// What a terminal sends for the bytes the gateway wrote: status polls (02 03, 8 bytes)
// get a status answer, register writes (02 10 ..., 9 + n bytes) their echo; bytes that
// start neither are skipped one at a time. Takes whole requests from `pending` and
// leaves a partial one there. With `sequenceRegister` (0 to 83) the answers carry the
// numbers after `sequence` in that register, in order.
struct Replies {
  int answers = 0;
  int echoes = 0;
  std::vector<uint8_t> bytes;
};
Replies Answer(std::vector<uint8_t>& pending, int sequenceRegister = -1, uint32_t sequence = 0);

// Spoils the CRC of every status answer in `replies` (what Answer made), leaving the
// echoes of register writes as they are.
void SpoilStatusCrcs(std::vector<uint8_t>& replies);

// A valid 173-byte status answer (02 03 A8, 84 registers, CRC).
const std::vector<uint8_t>& StatusAnswer();

// Connects from `source` (unspecified: the system's choice), sends "T%06d" with `id`
// and answers, each answer `answerDelay` after its request, until the connection ends;
// then connects again after `behaviour.reconnect`, or ends when that is 0. `answered`
// counts the status answers written, over every connection (the last number sent).
asio::awaitable<void> RunTerminal(asio::ip::tcp::endpoint gateway, asio::ip::address source, int id,
                                  Behaviour behaviour, Stats& stats, uint32_t& answered);

}  // namespace loadterm
