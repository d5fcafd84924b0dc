/*
 * Keeps one process-wide threshold and tests record levels against it. Names are upper-cased and
 * looked up in a fixed table, and SetLevelString stores a match as the new threshold.
 */
#include <array>
#include <atomic>
#include <string>

#include "base/log/log.h"
#include "base/text/ascii.h"

namespace ahu::log {
namespace {

// Every level is written until one is set.
std::atomic<int> threshold{static_cast<int>(Level::Debug)};

struct Name {
  std::string_view text;
  Level level;
};

// Entries must be upper case: the text is upper-cased before the comparison, so a lower-case entry
// would never match.
constexpr std::array kNames{
    Name{"ALL", Level::Debug},     Name{"DEV", Level::Debug},
    Name{"DEVELOP", Level::Debug}, Name{"DEBU", Level::Debug},
    Name{"DEBUG", Level::Debug},   Name{"INFO", Level::Info},
    Name{"NOTI", Level::Notice},   Name{"NOTICE", Level::Notice},
    Name{"WARN", Level::Warning},  Name{"WARNING", Level::Warning},
    Name{"PROD", Level::Warning},  Name{"PRODUCT", Level::Warning},
    Name{"ERRO", Level::Error},    Name{"ERROR", Level::Error},
    Name{"CRIT", Level::Critical}, Name{"CRITICAL", Level::Critical},
};

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  // ASCII upper case, whatever the locale; blanks are part of the text and make it unknown.
  const std::string upper = text::UpperAscii(text);
  for (const auto& name : kNames) {
    if (name.text == upper) return name.level;
  }
  return std::nullopt;
}

ahu::Error SetLevelString(std::string_view text) {
  auto level = ParseLevel(text);
  if (!level) return ahu::Error::Format("invalid level string: {}", text);
  SetLevel(*level);
  return {};
}

// Relaxed order is enough because no other data is published through the threshold.
void SetLevel(Level level) { threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

// Relies on Level being declared from least to most severe: with Warning (3) set, Info (1) is
// dropped and Error (4) passes.
bool Enabled(Level level) {
  return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

}  // namespace ahu::log
