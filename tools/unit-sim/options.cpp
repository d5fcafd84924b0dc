/*
 * Turns the argument list into an Options value, or into a message for the user. ParseOptions
 * looks names up in the table from ValueOptions, whose handlers write plain settings straight into
 * Options and gather what concerns units in Collected. MakeUnits builds the unit list and applies
 * the faults only after the last argument, so the order of --ids, --prefix and --fault does not
 * matter. Bad input is thrown as UsageError by the helpers and turned into a ParseResult in one
 * place.
 */
#include "options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace ahu::unitsim {
namespace {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint64_t ParseUnsigned(const std::string& text, const std::string& option, uint64_t max) {
  uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes neither a plus sign nor leading blanks, and it stops at the first non-digit,
  // so '12x' fails on ptr and '-1' on ec. A number too large for 64 bits is reported in ec as
  // well.
  if (text.empty() || ec != std::errc() || ptr != end || value > max) {
    throw UsageError(fmt::format("{}: '{}' is not a whole number up to {}", option, text, max));
  }
  return value;
}

std::chrono::milliseconds ParseMillis(const std::string& text, const std::string& option) {
  // One day is 86,400,000 ms, which still fits the int timeout of poll. Zero passes here; an
  // option that cannot take it must check for itself.
  return std::chrono::milliseconds(ParseUnsigned(text, option, 24ull * 3600 * 1000));
}

// Seconds with an optional fraction ("30", "0.5"), so that tests can shrink the period.
std::chrono::milliseconds ParseSeconds(const std::string& text, const std::string& option) {
  std::size_t used = 0;
  double seconds = -1;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
  }
  // When stod throws, used stays 0 and seconds stays -1; the -1 is what rejects an empty text,
  // whose size is 0 too. stod also accepts 'nan', which would slip through both range comparisons,
  // hence the finite check.
  if (used != text.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    throw UsageError(fmt::format("{}: '{}' is not a number of seconds", option, text));
  }
  // 0.5 becomes 500 ms; 0.0004 would round to 0 and is raised to 1.
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000)));
}

void ParseGateway(const std::string& text, Options& options) {
  // Splitting at the last colon leaves IPv6 hosts whole: '[::1]:9000' gives '[::1]' and 9000, and
  // the brackets then come off.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw UsageError(fmt::format("--gateway: '{}' is not HOST:PORT", text));
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = ParseUnsigned(text.substr(colon + 1), "--gateway port", 65535);
  // '[]:9000' gets this far with an empty host, and ParseUnsigned lets port 0 through.
  if (host.empty() || port == 0) {
    throw UsageError(fmt::format("--gateway: '{}' is not HOST:PORT", text));
  }
  options.host = host;
  options.port = static_cast<uint16_t>(port);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    // On the last part comma is npos, so the length runs past the end and substr takes the rest.
    // 'A,,B' yields an empty middle part, which MakeUnits refuses.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

void ApplyFault(const std::string& faultText, std::vector<UnitOptions>& units) {
  // The kind follows the last colon, so identifiers may contain colons themselves.
  const auto colon = faultText.rfind(':');
  // 'a:b:split' sets split on unit 'a:b', while plain 'split' sets it on every unit.
  const std::string kind = colon == std::string::npos ? faultText : faultText.substr(colon + 1);
  const bool all = colon == std::string::npos;
  const std::string id = all ? "" : faultText.substr(0, colon);
  static const std::map<std::string, bool Faults::*> kinds = {{"split", &Faults::split},
                                                              {"badcrc", &Faults::badCrc},
                                                              {"silent", &Faults::silent},
                                                              {"reconnect", &Faults::reconnect}};
  const auto found = kinds.find(kind);
  if (found == kinds.end()) {
    throw UsageError(
        fmt::format("--fault: unknown kind '{}' (split, badcrc, silent, reconnect)", kind));
  }
  bool matched = false;
  for (auto& unit : units) {
    if (all || unit.id == id) {
      unit.faults.*(found->second) = true;
      matched = true;
    }
  }
  if (!matched) throw UsageError(fmt::format("--fault: no unit has the identifier '{}'", id));
}

// Unit options as given, held until all arguments are read. count is optional so that an explicit
// --count 1 still clashes with --ids while the default of one unit does not.
struct Collected {
  std::vector<std::string> ids;
  std::optional<uint64_t> count;
  std::string prefix = "AHU-";
  uint64_t first = 1;
  std::vector<std::string> faults;
};

std::vector<UnitOptions> MakeUnits(const Collected& c) {
  if (!c.ids.empty() && c.count) throw UsageError("--ids and --count exclude each other");
  std::vector<UnitOptions> units;
  if (!c.ids.empty()) {
    for (const auto& id : c.ids) {
      if (id.empty()) throw UsageError("--ids: an identifier may not be empty");
      units.push_back({id, {}});
    }
  } else {
    for (uint64_t n = 0; n < c.count.value_or(1); ++n) {
      // Padded to at least four digits: first 9 and count 2 give AHU-0009 and AHU-0010, and 10000
      // simply takes five.
      units.push_back({fmt::format("{}{:04}", c.prefix, c.first + n), {}});
    }
  }
  for (const auto& faultText : c.faults) ApplyFault(faultText, units);
  return units;
}

using Handler = std::function<void(const std::string&)>;

// The handlers keep references to o and c, so both must outlive the returned map. A repeated
// option overwrites its earlier value, except --ids and --fault, which append.
std::map<std::string, Handler> ValueOptions(Options& o, Collected& c) {
  return {
      {"--gateway", [&](const std::string& v) { ParseGateway(v, o); }},
      {"--ids",
       [&](const std::string& v) {
         for (auto& id : SplitList(v)) c.ids.push_back(id);
       }},
      {"--count", [&](const std::string& v) { c.count = ParseUnsigned(v, "--count", 10000); }},
      {"--prefix", [&](const std::string& v) { c.prefix = v; }},
      {"--first", [&](const std::string& v) { c.first = ParseUnsigned(v, "--first", 1u << 30); }},
      {"--fault", [&](const std::string& v) { c.faults.push_back(v); }},
      {"--reconnect-after",
       [&](const std::string& v) { o.reconnectAfter = ParseSeconds(v, "--reconnect-after"); }},
      {"--split-at",
       [&](const std::string& v) {
         o.splitAt = ParseUnsigned(v, "--split-at", 172);
         if (o.splitAt == 0) throw UsageError("--split-at: must be 1 to 172");
       }},
      {"--split-delay-ms",
       [&](const std::string& v) { o.splitDelay = ParseMillis(v, "--split-delay-ms"); }},
      {"--retry-ms", [&](const std::string& v) { o.retryMin = ParseMillis(v, "--retry-ms"); }},
      {"--retry-max-ms",
       [&](const std::string& v) { o.retryMax = ParseMillis(v, "--retry-max-ms"); }},
      {"--connect-timeout-ms",
       [&](const std::string& v) { o.connectTimeout = ParseMillis(v, "--connect-timeout-ms"); }},
      {"--tick-ms",
       [&](const std::string& v) {
         o.tick = ParseMillis(v, "--tick-ms");
         // A zero period would keep the poll timeout in ModbusUnit::Run at 0 and make its loop
         // spin.
         if (o.tick.count() == 0) throw UsageError("--tick-ms: must be at least 1");
       }},
      {"--pack-gap-ms", [&](const std::string& v) { o.packGap = ParseMillis(v, "--pack-gap-ms"); }},
      {"--seed", [&](const std::string& v) { o.seed = ParseUnsigned(v, "--seed", UINT64_MAX); }},
  };
}

}  // namespace

// The defaults quoted in the text repeat the initial values in Options and Collected by hand;
// change them together.
std::string UsageText() {
  return R"(Usage: unit-sim [OPTIONS]

Simulated cellular terminals, each carrying one air-handling unit that answers Modbus RTU
as slave 2 (84 holding registers). Every terminal connects to the gateway, sends its
identifier as its registration packet and then passes Modbus bytes both ways.

Units:
  --gateway HOST:PORT      gateway address (default 127.0.0.1:9000; IPv6 as [::1]:9000)
  --ids A,B,C              unit identifiers (the registration packets)
  --count N                N units named PREFIX0001, PREFIX0002, ... (default 1)
  --prefix P               identifier prefix for --count (default AHU-)
  --first N                number of the first unit for --count (default 1)
  --seed N                 seed of the simulated readings (default: random)
  --tick-ms MS             register update period (default 1000)

Faults (repeatable; ID: picks one unit, without it every unit):
  --fault [ID:]split       status answers go out in two chunks
  --fault [ID:]badcrc      one byte of every status answer is flipped
  --fault [ID:]silent      the unit never answers
  --fault [ID:]reconnect   each connection is closed after --reconnect-after, then reopened
  --split-at N             size of the first chunk of a split answer (default 100)
  --split-delay-ms MS      delay before the rest of a split answer (default 300)
  --reconnect-after S      connection lifetime for the reconnect fault, seconds (default 30)
  --hold-old               reconnect fault, once: keep the old connection open, unused, and
                           go on over a second one with the same identifier

Connection:
  --no-retry               exit when a connection fails or closes, instead of reconnecting
  --retry-ms MS            first reconnect delay, doubled up to --retry-max-ms (default 500)
  --retry-max-ms MS        longest reconnect delay (default 5000)
  --connect-timeout-ms MS  connect timeout (default 3000)
  --pack-gap-ms MS         quiet time that ends a chunk of unit bytes (default 5)
  -h, --help               this text

Stops cleanly on SIGINT or SIGTERM. Exit status: 0 normally, 1 when --no-retry ended a
unit because a connection could not be made, 2 on a usage or set-up error.
)";
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  Options options;
  Collected collected;
  const auto handlers = ValueOptions(options, collected);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string name = args[i];
      std::optional<std::string> value;
      // Only the first '=' splits, so '--prefix=a=b' gives 'a=b'. An empty value as in '--prefix='
      // still counts as given and does not take the next argument.
      if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "-h" || name == "--help") return {std::nullopt, UsageText(), true};
      if (name == "--hold-old" || name == "--no-retry") {
        if (value) throw UsageError(fmt::format("{} takes no value", name));
        if (name == "--hold-old") options.holdOld = true;
        if (name == "--no-retry") options.retry = false;
        continue;
      }
      const auto handler = handlers.find(name);
      if (handler == handlers.end()) throw UsageError(fmt::format("unknown option '{}'", name));
      if (!value) {
        if (i + 1 == args.size()) throw UsageError(fmt::format("{} needs a value", name));
        // The next argument is taken whatever it looks like, even with leading dashes; the extra
        // increment keeps the loop from reading it as an option.
        value = args[++i];
      }
      handler->second(*value);
    }
    // With --retry-ms 8000 alone the maximum is still 5000; raising it to 8000 keeps the first
    // delay within the cap. This waits for the loop's end so that the two options can come in
    // either order.
    if (options.retryMax < options.retryMin) options.retryMax = options.retryMin;
    options.units = MakeUnits(collected);
    // Reached by --count 0, which ParseUnsigned accepts.
    if (options.units.empty()) throw UsageError("--count: at least one unit");
  } catch (const UsageError& e) {
    return {std::nullopt, e.what(), false};
  }
  return {std::move(options), "", false};
}

}  // namespace ahu::unitsim
