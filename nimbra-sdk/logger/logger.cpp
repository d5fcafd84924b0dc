#include "nimbra-sdk/logger/logger.h"

#include <ctime>
#include <string>
#include <utility>

#include "base/log/log.h"

namespace nimbra::logger {
namespace {

constexpr std::string_view kTag = "[NIMBRA-SDK]";

// Forwards to the held writer when switched on.
class log final : public Interface {
 public:
  log(std::shared_ptr<Writer> writer, Config config) : writer_(std::move(writer)), config(config) {}

  void Trace(const Context&, std::string_view message) override {
    if (!config.Open || !writer_) return;
    std::string text;
    text.reserve(kTag.size() + message.size());
    text.append(kTag).append(message);
    Printf(text);
  }

  void Printf(std::string_view text) { writer_->Printf(text); }

 private:
  std::shared_ptr<Writer> writer_;
  Config config;
};

// "\r\n" + "YYYY/MM/DD HH:MM:SS " + text (+ "\n"), in local time. WriteStdout keeps each
// line whole and serialises it with every other writer of standard output.
class stdoutLineWriter final : public Writer {
 public:
  void Printf(std::string_view text) override {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(2 + n + text.size() + 1);
    line.append("\r\n").append(stamp, n).append(text);
    if (!text.ends_with('\n')) line.push_back('\n');
    // A debug log (Nimbra.Debug switches it on): in the journal, each line a debug one.
    ahu::log::WriteStdout(line, ahu::log::Priority::Debug);
  }
};

}  // namespace

std::shared_ptr<Interface> New(std::shared_ptr<Writer> writer, Config config) {
  return std::make_shared<log>(std::move(writer), config);
}

std::shared_ptr<Writer> NewStdoutLineWriter() { return std::make_shared<stdoutLineWriter>(); }

}  // namespace nimbra::logger
