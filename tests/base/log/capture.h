#pragma once
// Collects the log's records through its test sink for the life of the object.
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace ahu::log::testing {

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
