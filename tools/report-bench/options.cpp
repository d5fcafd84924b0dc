#include "tools/report-bench/options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace reportbench {

const char* const kUsage =
    "usage: report-bench [--reports N] [--units K] [--batch B] [--window W] [--settle S]\n"
    "                    [--store-dir DIR [--store-rate R] [--store-inflight I]] [--tls]\n"
    "  --reports N   devSend reports to publish (default 200000)\n"
    "  --units K     sub-device identifiers, used in turn (default 100)\n"
    "  --batch B     reports between two turns of the io_context (default 100)\n"
    "  --window W    reports allowed ahead of the subscriber; 0 publishes without\n"
    "                waiting (default 10000)\n"
    "  --settle S    seconds without a delivery before missing messages count as lost\n"
    "                (default 5)\n"
    "  --store-dir DIR      uplink through the on-disk store, in DIR (emptied first)\n"
    "  --store-rate R       its messages per second at most (default 1000000)\n"
    "  --store-inflight I   its messages in flight at most (default 1000)\n"
    "  --tls         MQTT over TLS with a client certificate (certificates made for the run)\n";

namespace {

// A whole number; nullopt for anything else, and for 0 unless `zeroAllowed`.
std::optional<uint64_t> Number(const char* text, bool zeroAllowed) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // `end` shows how far the digits went: an empty text leaves it at the start, and "12x" leaves it
  // at the x.
  if (end == text || *end != '\0' || text[0] == '-' || (value == 0 && !zeroAllowed))
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, bool& help) {
  Options options;
  help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      help = true;
      return options;
    }
    if (flag == "--tls") {
      options.tls = true;
      continue;
    }
    if (flag == "--store-dir") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "report-bench: --store-dir needs a directory\n%s", kUsage);
        return std::nullopt;
      }
      options.storeDir = argv[++i];
      continue;
    }
    if (flag != "--reports" && flag != "--units" && flag != "--batch" && flag != "--window" &&
        flag != "--settle" && flag != "--store-rate" && flag != "--store-inflight") {
      std::fprintf(stderr, "report-bench: unknown option %s\n%s", argv[i], kUsage);
      return std::nullopt;
    }
    const bool zeroAllowed = flag == "--window";
    const auto value = i + 1 < argc ? Number(argv[i + 1], zeroAllowed) : std::nullopt;
    if (!value) {
      std::fprintf(stderr, "report-bench: %s needs a whole number%s\n%s", argv[i],
                   zeroAllowed ? "" : " of at least 1", kUsage);
      return std::nullopt;
    }
    ++i;
    if (flag == "--reports") {
      options.reports = *value;
    } else if (flag == "--units") {
      options.units = *value;
    } else if (flag == "--batch") {
      options.batch = *value;
    } else if (flag == "--window") {
      options.window = *value;
    } else if (flag == "--store-rate") {
      options.storeRate = *value;
    } else if (flag == "--store-inflight") {
      options.storeInflight = *value;
    } else {
      options.settle = std::chrono::seconds(*value);
    }
  }
  return options;
}

}  // namespace reportbench
