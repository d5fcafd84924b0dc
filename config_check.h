#pragma once
// The keys the gateway reads, and checks of a configuration against them: for
// --check-config, and for the start-up warning about keys that nothing reads.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ahu {

enum class KeyKind {
  Text,
  Port,  // an integer from 0 to 65535
  Boolean,
  Level,      // a "Server.RunMode" text
  Address,    // "host:port", empty for off
  Directory,  // a path; absent or empty for off
  Count,      // an integer above 0; absent or not above 0 for the default
};

struct KnownKey {
  std::string_view name;
  KeyKind kind;
};

// Every key that the gateway looks up, in the order --check-config prints them. A key
// added to the gateway belongs here too, or the check calls it unknown.
std::span<const KnownKey> KnownKeys();

// The known key nearest to `key` (letter case ignored, a transposition counting as one
// edit), or empty when none is near enough to be a likely misspelling.
std::string NearestKnownKey(std::string_view key);

// The dotted paths of the values in `tree` that no lookup reaches, in key order.
std::vector<std::string> UnknownKeys(const nlohmann::json& tree);

struct Finding {
  bool error = false;  // the value is unusable (exit status 2), else a warning
  std::string text;
};

// What is wrong with one known key's value as the tree holds it (null when absent).
std::optional<Finding> CheckValue(const KnownKey& key, const nlohmann::json* value);

// --check-config: finds and reads the configuration exactly as the gateway would,
// appends the report to `out` and returns the exit status (0: no errors, 2: errors, or
// no usable file).
int CheckConfig(std::string& out);

// At start-up: one warning record per key that nothing reads, with the nearest known key.
void WarnAboutUnknownKeys();

}  // namespace ahu
