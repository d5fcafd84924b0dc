#pragma once
// Collects the log's records through its test sink for the life of the object.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace ahu::log::testing {

// Whether `text` begins with a timestamp "YYYY-MM-DD HH:MM:SS.mmm".
inline bool StartsWithTimestamp(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (text.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}
inline constexpr size_t kTimestampSize = 23;

class Capture {
 public:
  Capture() { SetSinkForTesting(&Capture::Collect, this); }
  ~Capture() { SetSinkForTesting(nullptr, nullptr); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  static void Collect(std::string_view text, void* self) {
    auto* c = static_cast<Capture*>(self);
    std::lock_guard lock(c->mu_);
    c->records_.emplace_back(text);
  }

  std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace ahu::log::testing
