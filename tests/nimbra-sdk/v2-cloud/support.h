#pragma once
// Shared pieces of the cloud-link tests: a logger that keeps every line, a capture of
// standard output, shrunk durations, and gateways run on an io_context.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// Production durations shrunk where a test would otherwise wait; the DISCONNECT grace
// and the keep-alive keep their real values.
nimbra::v2::Timings FastTimings();

// A gateway with a recording logger, run by the test's own thread (loop).
struct GatewayUnderTest {
  explicit GatewayUnderTest(nimbra::v2::Timings timings = FastTimings());

  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  nimbra::config::Config config;
  asio::io_context io;  // before the gateway: its timers must go first
  Loop loop{io};
  std::shared_ptr<nimbra::v2::Gateway> gateway;
};

// A gateway whose io_context runs on a thread of its own, with Connect started on it.
class RunningGateway {
 public:
  // Registers and authenticates against `platformUrl`, runs `beforeConnect` (say, to open
  // the on-disk store), then starts Connect.
  RunningGateway(const std::string& platformUrl, nimbra::v2::Timings timings = FastTimings(),
                 const std::function<void(nimbra::v2::Gateway&)>& beforeConnect = {});
  ~RunningGateway();

  nimbra::v2::Gateway& gateway() { return *gateway_; }
  RecordingLogger& log() { return *log_; }

  // Runs `fn` on the io thread and waits for its result.
  template <class F>
  auto OnIo(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Close from the test thread; true when Connect returned within `limit`.
  bool CloseAndWait(std::chrono::milliseconds limit);
  bool ConnectReturned() const;

 private:
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  nimbra::config::Config config_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<nimbra::v2::Gateway> gateway_;
  std::future<void> connect_;
  std::thread thread_;
};

}  // namespace ahu::testing
