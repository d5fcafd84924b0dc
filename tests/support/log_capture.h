#pragma once
// Collects the gateway log's records through its test sink for the life of the object,
// in place of standard output. Safe when the records come from several threads.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace ahu::testing {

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

class LogCapture {
 public:
  LogCapture() { log::SetSinkForTesting(&LogCapture::Collect, this); }
  ~LogCapture() { log::SetSinkForTesting(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // The records that contain `text`.
  std::size_t Count(std::string_view text) const { return Count({}, text); }
  // The records that contain both `tag` (such as "[DEBU]") and `text`.
  std::size_t Count(std::string_view tag, std::string_view text) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : records_) {
      n += r.find(tag) != std::string::npos && r.find(text) != std::string::npos;
    }
    return n;
  }
  bool Logged(std::string_view text) const { return Count(text) > 0; }

  // Every record, one after the other, as they would have reached standard output.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& r : records_) all += r;
    return all;
  }

 private:
  static void Collect(std::string_view text, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->records_.emplace_back(text);
  }

  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace ahu::testing
