#include "subscriber.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace cloudtest {

bool Subscriber::Available() {
  return std::system("command -v mosquitto_sub stdbuf >/dev/null 2>&1") == 0;
}

Subscriber::Subscriber(uint16_t port, int count) : count_(count) {
  // -d prints the protocol steps, so we know when the subscription stands (line-buffered
  // by stdbuf, or they would arrive only at exit); -W bounds its life.
  pipe_ = ::popen(
      fmt::format("stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p {} -t s -q 1 -C {} -W 10 2>&1", port,
                  count)
          .c_str(),
      "r");
  char line[4096];
  while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
    if (std::string_view(line).find("received SUBACK") != std::string_view::npos) {
      subscribed_ = true;
      break;
    }
  }
}

Subscriber::~Subscriber() {
  if (pipe_) ::pclose(pipe_);
}

std::vector<std::string> Subscriber::Payloads() {
  std::vector<std::string> payloads;
  static char line[1 << 16];
  while (pipe_ && static_cast<int>(payloads.size()) < count_ &&
         std::fgets(line, sizeof line, pipe_)) {
    std::string text(line);
    if (!text.starts_with("{")) continue;  // a protocol step, not a payload
    if (text.ends_with('\n')) text.pop_back();
    payloads.push_back(std::move(text));
  }
  return payloads;
}

}  // namespace cloudtest
