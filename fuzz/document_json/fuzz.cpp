// The JSON reader, as it reads configuration files and strings from the network; beside
// the checks of every format, its tree is nlohmann-json's own for the text after the
// byte-order mark, but for the nesting limit and a NUL byte after the value.
#include <cstddef>
#include <cstdint>

#include "fuzz/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ahu::fuzz::Text(data, size);
  ahu::fuzz::CheckDocument(text, ahu::document::Format::Json);
  const auto ours = ahu::document::Parse(text, ahu::document::Format::Json);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (ours.error.empty()) {
    FUZZ_REQUIRE(ours.value == theirs);
  } else if (!theirs.is_discarded()) {
    FUZZ_REQUIRE(ahu::fuzz::ShapeOf(theirs).depth > ahu::document::kMaxDepth ||
                 text.find('\0') != std::string_view::npos);
  }
  return 0;
}
