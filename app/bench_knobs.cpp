/*
 * Turns environment variables, fetched through a caller-supplied lookup, into optional durations.
 * One helper reads them in a fixed order, storing each accepted value and adding it to a shared
 * description, and the first bad value ends the reading.
 */
#include "app/bench_knobs.h"

#include <charconv>
#include <string_view>

namespace ahu {
namespace {

// Reads `name` into `out` as a whole number from `least` to `most`; false (with the
// error set) for anything else.
template <class Duration>
bool readDuration(const GetEnv& getenv, const char* name, long long least, long long most,
                  std::optional<Duration>& out, BenchKnobs& knobs) {
  const char* raw = getenv(name);
  // An unset variable counts as success and leaves its knob empty.
  if (raw == nullptr) return true;
  const std::string_view text = raw;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: for "500ms" the parse stops at "m". An empty text fails
  // through ec.
  if (ec != std::errc{} || end != text.data() + text.size() || value < least || value > most) {
    knobs.error = std::string(name) + ": not a whole number from " + std::to_string(least) +
                  " to " + std::to_string(most) + ": \"" + std::string(text) + "\"";
    return false;
  }
  out = Duration(value);
  if (!knobs.description.empty()) knobs.description += " ";
  knobs.description += std::string(name) + "=" + std::to_string(value);
  return true;
}

constexpr long long kDayMs = 86'400'000;

}  // namespace

BenchKnobs ReadBenchKnobs(const GetEnv& getenv) {
  // The && chain stops at the first failure, so knobs read before it keep their values.
  BenchKnobs knobs;
  (void)(readDuration(getenv, "AHU_BENCH_POLL_MS", 1, kDayMs, knobs.pollInterval, knobs) &&
         readDuration(getenv, "AHU_BENCH_POLL_DELAY_MS", 1, kDayMs, knobs.pollDelay, knobs) &&
         readDuration(getenv, "AHU_BENCH_UPLINK_WINDOW_US", 0, 1'000'000, knobs.uplinkWindow,
                      knobs));
  return knobs;
}

}  // namespace ahu
