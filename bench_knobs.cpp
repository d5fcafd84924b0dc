#include "bench_knobs.h"

#include <charconv>
#include <string_view>

namespace ahu {
namespace {

constexpr std::chrono::milliseconds kMost = std::chrono::hours(24);

// Reads `name` into `out`; false (with `error` set) for a value that is not a whole
// number of milliseconds from 1 to a day.
bool readMillis(const GetEnv& getenv, const char* name,
                std::optional<std::chrono::milliseconds>& out, BenchKnobs& knobs) {
  const char* raw = getenv(name);
  if (raw == nullptr) return true;
  const std::string_view text = raw;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > kMost.count()) {
    knobs.error = std::string(name) + ": not a number of milliseconds from 1 to 86400000: \"" +
                  std::string(text) + "\"";
    return false;
  }
  out = std::chrono::milliseconds(value);
  if (!knobs.description.empty()) knobs.description += " ";
  knobs.description += std::string(name) + "=" + std::to_string(value);
  return true;
}

}  // namespace

BenchKnobs ReadBenchKnobs(const GetEnv& getenv) {
  BenchKnobs knobs;
  if (readMillis(getenv, "AHU_BENCH_POLL_MS", knobs.pollInterval, knobs))
    readMillis(getenv, "AHU_BENCH_POLL_DELAY_MS", knobs.pollDelay, knobs);
  return knobs;
}

}  // namespace ahu
