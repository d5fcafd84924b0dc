/*
 * Drives an io_context from a synchronous test body and ties a client's callbacks to a Recorder.
 * Spawn only queues a coroutine on the io_context; RunUntil or RunFor has to run for it to make
 * progress, and the flag Spawn returns can serve as RunUntil's condition. The options from
 * RecordingOptions refer to the Recorder by reference, so it must outlive the client that uses
 * them.
 */
#include "tests/base/mqtt/harness.h"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

namespace ahu::mqtt::test {

bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds gives true even with a
  // zero timeout.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // An io_context that ran out of work stays stopped and would run nothing more until restarted.
    if (io.stopped()) io.restart();
    if (io.run_one_for(5ms) == 0) std::this_thread::sleep_for(1ms);  // nothing to run
  }
  return true;
}

void RunFor(asio::io_context& io, std::chrono::milliseconds time) {
  RunUntil(
      io, [] { return false; }, time);
}

std::shared_ptr<bool> Spawn(asio::io_context& io, asio::awaitable<void> task) {
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(task), [finished](std::exception_ptr e) {
    *finished = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "task failed: " << ex.what();
    }
  });
  return finished;
}

asio::awaitable<bool> Sleep(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(time);
  asio::error_code ec;
  auto op = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // redirect_error turns a cancelled wait into a value in ec instead of an exception, which gives
  // the false result.
  co_await std::move(op);
  co_return !ec;
}

Timings FastTimings() {
  Timings t;
  t.keepAlive = 1s;  // goes out as 1 s in CONNECT: a real broker accepts it
  t.keepAliveCheck = 50ms;
  t.pingLimit = 300ms;
  t.connectTimeout = 1s;
  t.connackTimeout = 300ms;
  t.retryFirst = 50ms;
  t.retryMax = 200ms;
  t.disconnectGrace = 250ms;
  t.publishHandover = 100ms;
  return t;
}

ClientOptions RecordingOptions(uint16_t port, Recorder& r) {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.clientId = "ff";
  o.timings = FastTimings();
  o.credentials = [&r]() -> asio::awaitable<Credentials> {
    ++r.credentialsCalls;
    r.credentialsTimes.push_back(Clock::now());
    // The call is counted and timed before the gate, so a test can see an attempt that is still
    // being held back.
    if (r.credentialsGate) {
      auto gate = r.credentialsGate();
      co_await std::move(gate);
    }
    co_return r.credentials;
  };
  o.onConnect = [&r] { ++r.connects; };
  o.onConnectionLost = [&r](const std::string& e) { r.lost.push_back(e); };
  o.onAttemptFailed = [&r](const std::string& e) { r.attemptFailures.push_back(e); };
  o.onWarning = [&r](const std::string& text) {
    r.warnings.push_back(text);
    r.warningTimes.push_back(Clock::now());
  };
  o.onMessage = [&r](Message m) -> asio::awaitable<void> {
    r.messages.push_back(m);
    if (r.handler) {
      auto handle = r.handler(m);
      co_await std::move(handle);
    }
  };
  return o;
}

}  // namespace ahu::mqtt::test
