#pragma once
// Running a client in tests: an io_context driven from the test body, scripts as
// coroutines on it, and a recorder for everything the client reports.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mqtt/client.h"

namespace ahu::mqtt::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `io` until `done()` holds or `timeout` has passed; returns done().
bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = 5s);
// Runs `io` for a while, whatever happens.
void RunFor(asio::io_context& io, std::chrono::milliseconds time);

// Starts `task` on `io`; the returned flag turns true when it has finished. An exception
// from the task fails the test.
std::shared_ptr<bool> Spawn(asio::io_context& io, asio::awaitable<void> task);

// True when the time ran out, false when the wait was cancelled.
asio::awaitable<bool> Sleep(std::chrono::milliseconds time);

// Durations shrunk so that a whole session's life takes a fraction of a second.
Timings FastTimings();

// What a client reported, in order, with the time of each event.
struct Recorder {
  int credentialsCalls = 0;
  int connects = 0;
  std::vector<std::string> lost;
  std::vector<std::string> attemptFailures;
  std::vector<Message> messages;
  std::vector<Clock::time_point> credentialsTimes;
  std::vector<std::string> warnings;
  std::vector<Clock::time_point> warningTimes;
  Credentials credentials{"ff", "0a1b"};
  // Awaited in every credentials call when set (a test can hold attempts back).
  std::function<asio::awaitable<void>()> credentialsGate;
  // Awaited for every message when set.
  std::function<asio::awaitable<void>(const Message&)> handler;
};

// Options for a client of the broker on 127.0.0.1:`port` that reports into `recorder`.
ClientOptions RecordingOptions(uint16_t port, Recorder& recorder);

}  // namespace ahu::mqtt::test
