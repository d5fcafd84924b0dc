#pragma once
// Reading JSON text into a decoded value, for text that comes from the network.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ahu::json {

struct ReadOptions {
  // Open arrays and objects at most: what recurses over the value later (copies, text
  // forms, comparisons) then cannot exhaust the stack, whatever the text.
  size_t maxDepth = 512;
  // Every number as a double, as a JavaScript reader has them; else integers stay
  // integers.
  bool numbersAsDoubles = false;
};

// Reads the first JSON value of `text`: whitespace before it is skipped, that one value
// is read, and whatever follows it is never looked at. False when no value can be read
// (empty text, malformed JSON, nesting beyond the limit), with the decoder's reason in
// `error` (abridged as text::Abridged does: it quotes the text); `value` is then unchanged.
bool ReadFirstValue(std::string_view text, nlohmann::json& value, std::string& error,
                    const ReadOptions& options = {});

}  // namespace ahu::json
