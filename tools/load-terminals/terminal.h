#pragma once
// One simulated terminal: registers, then answers the gateway's Modbus requests as the
// unit behind it would.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace loadterm {

struct Stats {
  int64_t held = 0;             // connections open now
  int64_t answers = 0;          // status answers sent, in all
  int64_t echoes = 0;           // write echoes sent, in all
  int64_t connectFailures = 0;
  int64_t closed = 0;           // connections that ended after they were made
};

// What a terminal sends for the bytes the gateway wrote: status polls (02 03, 8 bytes)
// get a status answer, register writes (02 10 ..., 9 + n bytes) their echo; bytes that
// start neither are skipped one at a time. Takes whole requests from `pending` and
// leaves a partial one there.
struct Replies {
  int answers = 0;
  int echoes = 0;
  std::vector<uint8_t> bytes;
};
Replies Answer(std::vector<uint8_t>& pending);

// A valid 173-byte status answer (02 03 A8, 84 registers, CRC).
const std::vector<uint8_t>& StatusAnswer();

// Connects from `source` (unspecified: the system's choice), sends "T%06d" with `id`
// and answers, each answer `answerDelay` after its request, until the connection ends.
asio::awaitable<void> RunTerminal(asio::ip::tcp::endpoint gateway, asio::ip::address source,
                                  int id, std::chrono::milliseconds answerDelay, Stats& stats);

}  // namespace loadterm
