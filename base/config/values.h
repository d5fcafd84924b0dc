#pragma once
// Internal to the configuration reader: finding a dotted key in the tree and reading a
// value as text, integer or boolean (the rules are stated in config.h).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ahu::config {

// The value at `key` ("Server.Port": each part an exact table or key name), or nullptr.
const nlohmann::json* Find(const nlohmann::json& root, std::string_view key);

// nullptr reads as absent: "", 0, false.
std::string ReadText(const nlohmann::json* value);
int64_t ReadInt(const nlohmann::json* value);
bool ReadBool(const nlohmann::json* value);

}  // namespace ahu::config
