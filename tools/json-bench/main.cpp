// Prints the cost of the JSON string escaper and record writer on inputs the size of a
// status report (about 600 bytes). Usage: json-bench [iterations]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/json.h"

namespace {

// Builds one nested object with 40 numeric fields. The value i * 37 % 1000 varies the digit count:
// field 1 gets 37, field 27 gets 999 and field 28 wraps to 36.
std::string ReportText() {
  std::string out =
      R"({"deviceCode":"GW-000123","subDeviceId":"861234567890123","cmd":"status","params":{)";
  for (int i = 0; i < 40; ++i) {
    out += (i ? "," : "") + std::string("\"field_") + std::to_string(i) +
           "\":" + std::to_string(i * 37 % 1000);
  }
  return out + "}}";
}

// Times the whole loop once and divides, so the clock reads are spread over all the calls and the
// loop's own overhead is part of the result.
template <class F>
double NanosPerCall(long iterations, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) f();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(iterations);
}

void Escape(const char* label, const std::string& input, long iterations) {
  std::string out;
  out.reserve(input.size() * 6 + 2);
  // The volatile write makes each round's result observable, so the optimiser cannot drop the work
  // being timed.
  volatile size_t sink = 0;
  const double ns = NanosPerCall(iterations, [&] {
    out.clear();
    ahu::json::AppendQuoted(out, input);
    sink = sink + out.size();
  });
  // Bytes per nanosecond times 1000 is MB/s: 600 bytes in 300 ns give 2000 MB/s.
  std::printf("%-34s %5zu bytes  %8.1f ns/escape  %7.0f MB/s\n", label, input.size(), ns,
              static_cast<double>(input.size()) / ns * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::string report = ReportText();
  Escape("status report (quotes escaped)", report, iterations);
  Escape("plain ASCII", std::string(report.size(), 'a'), iterations);
  // Grows by six bytes a round, so it may end up to five bytes longer than the report.
  std::string chinese;
  while (chinese.size() < report.size()) chinese += "\xe6\x8c\x87\xe4\xbb\xa4";  // 指令
  Escape("UTF-8, three bytes a character", chinese, iterations);

  const nlohmann::json decoded = nlohmann::json::parse(report);
  std::string out;
  const double ns = NanosPerCall(iterations / 10, [&] {
    out.clear();
    ahu::json::Writer w(out);
    (void)w.Value(decoded);
  });
  std::printf("%-34s %5zu bytes  %8.1f ns/write\n", "decoded report through Value", out.size(), ns);
  std::string dumped;
  // Each dump() returns a new string, while the Writer loop above reuses the capacity of `out`;
  // this figure therefore includes allocating the result.
  const double reference = NanosPerCall(iterations / 10, [&] { dumped = decoded.dump(); });
  std::printf("%-34s %5zu bytes  %8.1f ns/write\n", "same through nlohmann dump()", dumped.size(),
              reference);
  return 0;
}
