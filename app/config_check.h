#pragma once
// Checks of a configuration against the keys the gateway reads (schema/config_keys.h):
// for --check-config, and for the start-up warning about keys that nothing reads.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/config_keys.h"

namespace ahu {

using schema::ConfigKey;
using schema::KeyKind;

// The known key nearest to `key` (letter case ignored, a transposition counting as one
// edit), or empty when none is near enough to be a likely misspelling.
std::string NearestKnownKey(std::string_view key);

// The dotted paths of the values in `tree` that no lookup reaches, in key order.
std::vector<std::string> UnknownKeys(const nlohmann::json& tree);

struct Finding {
  bool error = false;  // the value is unusable (exit status 2), else a warning
  std::string text;
};

// What is wrong with one known key's value as the tree holds it (null when absent): a
// value of the wrong kind, or one with which the gateway cannot work (a required key
// absent or empty, a platform address that is not http or https, a store directory that
// cannot be used, a status address that cannot be bound) is an error; one that works
// otherwise than it may seem (port 0, a default used, a status address in use now) a
// warning.
std::optional<Finding> CheckValue(const ConfigKey& key, const nlohmann::json* value);

// A warning when `file` holds a secret (the product key) that every user of the machine
// may read; none when it holds none or others may not read it.
std::optional<Finding> SecretFileFinding(const std::filesystem::path& file);

// A file named by a key: as written when absolute, else beside the configuration file
// (as Prometheus reads the paths in its own files); empty when the key is.
std::string BesideConfigFile(const std::string& setting);

// --check-config: finds and reads the configuration exactly as the gateway would,
// appends the report to `out` and returns the exit status (0: no errors, 2: errors, or
// no usable file). A key that nothing reads is an error when it is near a known one (a
// likely misspelling: "Server.Prot"), else a warning.
int CheckConfig(std::string& out);

// At start-up: one warning record per key that nothing reads, with the nearest known key.
void WarnAboutUnknownKeys();

}  // namespace ahu
