/*
 * Turns the arguments into an Options value. ParseOptions walks them once, hands numbers to
 * parseInt and the HOST:PORT text to parseAddress, and checks each range as it goes. A flag that
 * is absent leaves the default from Options in place. The first wrong argument prints the usage to
 * standard error and drops what was parsed so far. The number of source addresses is settled last,
 * because it may depend on the terminal count.
 */
#include "tools/load-terminals/options.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace loadterm {
namespace {

// The defaults and limits in this text are written by hand, so a change in Options, SourcesFor or
// the range checks below needs one here too. It holds a literal "T%06d", so print it with fputs
// and not as a printf format.
constexpr const char* kUsage =
    "usage: load-terminals [--addr HOST:PORT] [--count N] [--sources K] [--rate R]\n"
    "                      [--seconds S] [--pid PID] [--first-id N] [--answer-delay-ms MS]\n"
    "                      [--poll-interval-ms MS] [--sequence-register R] [--reconnect-ms MS]\n"
    "                      [--silent] [--bad-crc]\n"
    "Opens N terminal connections to the gateway, registers each as T%06d, answers every\n"
    "status poll with a valid 173-byte answer and every register write with its echo,\n"
    "and prints once a second the connections held and the answers sent. At the end\n"
    "(--seconds, SIGINT or SIGTERM) it prints one line \"figures: {JSON}\" with the counts and\n"
    "the histograms of poll lateness and of the time from connecting to the first poll.\n"
    "For every register write answered it prints \"echo: <id> <wall-clock microseconds>\".\n"
    "  --sources K  bind to 127.0.0.1 .. 127.0.0.K (default: one per 25000 terminals, <= 16)\n"
    "  --rate R     at most R new connections per second (default 5000)\n"
    "  --pid PID    also print the resident memory of process PID (the gateway)\n"
    "  --answer-delay-ms MS  time a unit takes to answer (default 100, as a serial line)\n"
    "  --poll-interval-ms MS the gateway's poll interval; lateness is the time between\n"
    "                        two polls of one terminal minus MS (default 10000)\n"
    "  --sequence-register R  put each terminal's answer number (1, 2, ...; 16 bits) into\n"
    "                        register R (0..83) of its status answers; the figures line\n"
    "                        then adds \"answered\": the numbers given, per terminal from\n"
    "                        --first-id on\n"
    "  --reconnect-ms MS     connect again MS after a connection ended or failed, with the\n"
    "                        same identifier and numbers counting on (default 0: end)\n"
    "  --silent              units that never answer: each poll waits out the gateway's\n"
    "                        answer wait; the line counts the requests left unanswered\n"
    "                        (ignored/s)\n"
    "  --bad-crc             units whose status answers carry a CRC that does not match\n";

bool parseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The second test refuses trailing text: "12x" parses as 12 but ends before the x. By then out
  // is already 12, which does no harm because ParseOptions discards the whole Options on failure.
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parseAddress(std::string_view text, Options& o) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and 8080; the brackets are
  // then taken off.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = 0;
  // The port is checked before either field is written, so a refused address leaves o as it was.
  if (!parseInt(text.substr(colon + 1), port) || port <= 0 || port > 65535) return false;
  o.host = host.empty() ? "127.0.0.1" : std::string(host);
  o.port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

int SourcesFor(int count) {
  // Division rounded up: 25,000 terminals need 1 address, 25,001 need 2, and 400,001 would need 17
  // but are held to 16.
  const int needed = (count + 24'999) / 25'000;
  return needed < 1 ? 1 : (needed > 16 ? 16 : needed);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--bad-crc") {
      o.badCrc = true;
      // Flags without a value skip the ++i at the end of the loop, which would swallow the next
      // argument.
      continue;
    }
    if (flag == "--silent") {
      o.silent = true;
      continue;
    }
    const bool hasValue = i + 1 < argc;
    const std::string_view value = hasValue ? argv[i + 1] : "";
    bool ok = hasValue;
    if (flag == "--addr") {
      ok = ok && parseAddress(value, o);
    } else if (flag == "--count") {
      ok = ok && parseInt(value, o.count) && o.count > 0;
    } else if (flag == "--sources") {
      // 0 is accepted and means the same as leaving the flag out: the number is worked out after
      // the loop.
      ok = ok && parseInt(value, o.sources) && o.sources >= 0 && o.sources <= 254;
    } else if (flag == "--rate") {
      ok = ok && parseInt(value, o.connectRate) && o.connectRate > 0;
    } else if (flag == "--seconds") {
      ok = ok && parseInt(value, o.seconds) && o.seconds >= 0;
    } else if (flag == "--pid") {
      ok = ok && parseInt(value, o.pid) && o.pid > 0;
    } else if (flag == "--answer-delay-ms") {
      ok = ok && parseInt(value, o.answerDelayMs) && o.answerDelayMs >= 0;
    } else if (flag == "--poll-interval-ms") {
      ok = ok && parseInt(value, o.pollIntervalMs) && o.pollIntervalMs > 0;
    } else if (flag == "--sequence-register") {
      // A status answer has 168 data bytes, which is 84 registers of two bytes, so 83 is the last
      // one that fits before the CRC.
      ok = ok && parseInt(value, o.sequenceRegister) && o.sequenceRegister >= 0 &&
           o.sequenceRegister < 84;
    } else if (flag == "--reconnect-ms") {
      ok = ok && parseInt(value, o.reconnectMs) && o.reconnectMs >= 0;
    } else if (flag == "--first-id") {
      ok = ok && parseInt(value, o.firstId) && o.firstId >= 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
    ++i;
  }
  // This waits until the loop is over because --count may come after --sources. With --count 60000
  // it gives 84,999 / 25,000 = 3.
  if (o.sources == 0) o.sources = SourcesFor(o.count);
  return o;
}

}  // namespace loadterm
