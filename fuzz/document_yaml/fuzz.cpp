// The YAML reader, as it reads configuration files and strings from the network.
#include <cstddef>
#include <cstdint>

#include "fuzz/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ahu::fuzz::CheckDocument(ahu::fuzz::Text(data, size), ahu::document::Format::Yaml);
  return 0;
}
