#pragma once
// Shared pieces of the cloud-link tests: a logger that keeps every line, a capture of
// standard output, and gateways on an io_context that the test's thread runs, on
// simulated time (the tests link nimbra_v2_sim): every duration is the production one,
// and exact.
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra-sdk/config/config.h"
#include "nimbra-sdk/logger/logger.h"
#include "nimbra-sdk/v2/gateway.h"
#include "tests/support/log_capture.h"
#include "tests/support/run.h"

namespace ahu::testing {

// The SDK logger of the gateway under test: keeps every message it is given.
class RecordingLogger : public nimbra::logger::Interface {
 public:
  struct Line {
    std::string text;
    Clock::time_point at;
  };
  void Trace(const nimbra::logger::Context&, std::string_view message) override;
  std::vector<Line> Lines() const;
  std::vector<std::string> Texts() const;
  int Count(std::string_view text) const;
  int CountPrefix(std::string_view prefix) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Every write to standard output while it lives (through the log module's test sink).
using StdoutCapture = ahu::testing::LogCapture;

// The SDK log's line for every accepted connection.
inline const std::string kOnConnect = "成功接入平台";

// For the tests on real time (against a real broker): the waits between attempts shrunk.
nimbra::v2::Timings ShortenedRetries();

// A gateway with a recording logger on an io_context that the test's own thread runs
// (loop), on simulated time with the production durations unless told otherwise.
struct GatewayUnderTest {
  explicit GatewayUnderTest(nimbra::v2::Timings timings = {});

  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  nimbra::config::Config config;
  asio::io_context io;  // before the gateway: its timers must go first
  Loop loop{io};
  std::shared_ptr<nimbra::v2::Gateway> gateway;
};

// A gateway registered and authenticated against a platform stand-in, with Connect
// started: as the application starts it, on an io_context that the test's thread runs
// whenever it calls RunUntil or RunFor (nothing of the gateway moves in between), on
// simulated time.
class RunningGateway {
 public:
  // Registers and authenticates against `platformUrl`, runs `beforeConnect` (say, to open
  // the on-disk store), then starts Connect. `configure` changes the configuration record
  // before the gateway is made (TLS mode, say).
  RunningGateway(const std::string& platformUrl, nimbra::v2::Timings timings = {},
                 const std::function<void(nimbra::v2::Gateway&)>& beforeConnect = {},
                 const std::function<void(nimbra::config::Config&)>& configure = {});
  // Closes the gateway if the test has not, and lets it wind down.
  ~RunningGateway();

  nimbra::v2::Gateway& gateway() { return *gateway_; }
  RecordingLogger& log() { return *log_; }

  // Runs the gateway until `done()` holds; false when `limit` passed first.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit = 10min) {
    return loop_.RunUntil(done, limit);
  }
  void RunFor(Clock::duration time) { loop_.RunFor(time); }

  // Runs `fn` on the io thread (inside the loop), now.
  void OnIo(const std::function<void()>& fn) {
    loop_.Run([](const std::function<void()>& call) -> asio::awaitable<void> {
      call();
      co_return;
    }(fn));
  }

  // Close, then runs until Connect has returned; true when it did within `limit`.
  bool CloseAndWait(Clock::duration limit = 1s);
  bool ConnectReturned() const { return *connectReturned_; }

 private:
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  nimbra::config::Config config_;
  asio::io_context io_;  // before the gateway: its timers must go first
  Loop loop_{io_};
  std::shared_ptr<nimbra::v2::Gateway> gateway_;
  std::shared_ptr<bool> connectReturned_;
};

}  // namespace ahu::testing
