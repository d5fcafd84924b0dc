#pragma once
// A fresh reader in a scratch tree for each test:
//   <root>/work   the working directory during the test
//   <root>/bin    what the reader takes for the executable's directory
// Records of the log are captured; the overriding environment variables are cleared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/config/config.h"
#include "tests/support/log_capture.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {

namespace fs = std::filesystem;

using support::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ahu-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    work_ = root_ / "work";
    bin_ = root_ / "bin";
    fs::create_directories(work_);
    fs::create_directories(bin_);
    saved_ = fs::current_path();
    fs::current_path(work_);
    ::unsetenv("AHU_CONFIG_FILE");
    ::unsetenv("AHU_CONFIG_DIR");
    config::ResetForTesting();
    config::SetExecutableDirForTesting(bin_.string());
  }

  void TearDown() override {
    log_.reset();
    fs::current_path(saved_);
    ::unsetenv("AHU_CONFIG_FILE");
    ::unsetenv("AHU_CONFIG_DIR");
    config::ResetForTesting();
    fs::remove_all(root_);
  }

  // Records written by the reader from now on.
  LogCapture& Log() {
    if (!log_) log_ = std::make_unique<LogCapture>();
    return *log_;
  }

  // Records that carry the given tag, e.g. "[ERRO]".
  std::vector<std::string> Records(std::string_view tag) {
    std::vector<std::string> out;
    for (auto& r : Log().Records()) {
      if (r.find(tag) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  fs::path root_, work_, bin_, saved_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace ahu::testing
