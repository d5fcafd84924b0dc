#include "subscriber.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/support/wait.h"

namespace ahu::testing {
namespace {

constexpr const char* kStdbuf = "/usr/bin/stdbuf";
constexpr const char* kMosquittoSub = "/usr/bin/mosquitto_sub";

}  // namespace

bool Subscriber::Available() {
  return ::access(kStdbuf, X_OK) == 0 && ::access(kMosquittoSub, X_OK) == 0;
}

// -d prints the protocol steps, so we know when the subscription stands (line-buffered by
// stdbuf, or they would arrive only at exit); -W bounds its life.
Subscriber::Subscriber(uint16_t port, int count)
    : count_(count),
      process_({kStdbuf, "-oL", kMosquittoSub, "-d", "-h", "127.0.0.1", "-p", std::to_string(port),
                "-t", "s", "-q", "1", "-C", std::to_string(count), "-W", "10"}) {
  subscribed_ = process_.WaitForOutput("received SUBACK", std::chrono::seconds(10));
}

std::vector<std::string> Subscriber::payloads() const {
  std::vector<std::string> found;
  std::istringstream lines(process_.Stdout());
  std::string line;
  while (std::getline(lines, line) && static_cast<int>(found.size()) < count_) {
    if (line.starts_with("{")) found.push_back(line);  // not a protocol step
  }
  return found;
}

std::vector<std::string> Subscriber::Payloads() {
  WaitUntil([&] { return static_cast<int>(payloads().size()) >= count_ || !process_.Running(); },
            std::chrono::seconds(12));
  return payloads();
}

}  // namespace ahu::testing
