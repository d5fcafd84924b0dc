#pragma once
// A device server on loopback, on simulated time with its production durations (the first
// poll 10 s after the accept, 5 s for each answer, 10 s between polls), a cloud link that
// records its uplink calls, captured log records and scripted terminals. The sessions run
// on the test's io_context, or with SessionThreads on io threads of their own as in
// production (ThreadsTest): the listener, the cloud link and the terminals stay on the
// test's io_context, the sessions are spread over the others.
#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config/config.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/tcp/connection.h"
#include "metrics/terminals.h"
#include "nimbra-sdk/v2/gateway.h"
#include "server/io_pool.h"
#include "server/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/modbus_frames.h"
#include "tests/support/run.h"

namespace ahu::testing {

using Bytes = std::vector<uint8_t>;
using server::Frame;

inline const Bytes kPollFrame = kStatusPoll;
inline const std::string kDeviceCode = "DC-7";

// A status answer with register 0 (power) = `power` and register 27 (temperature) =
// `temperature`, CRC included.
inline Bytes StatusAnswer(uint16_t power, uint16_t temperature = 215) {
  Bytes a(171, 0);
  a[0] = 0x02;
  a[1] = 0x03;
  a[2] = 0xA8;
  a[3] = static_cast<uint8_t>(power >> 8);
  a[4] = static_cast<uint8_t>(power);
  a[3 + 2 * 27] = static_cast<uint8_t>(temperature >> 8);
  a[4 + 2 * 27] = static_cast<uint8_t>(temperature);
  return WithCrc(std::move(a));
}

struct Call {
  std::string kind;  // "login", "logout", "report"
  std::string code;  // device code (login, logout)
  std::string id;
  std::string cmd;     // report only
  std::string params;  // report only: the params as JSON text
};

class RecordingGateway : public nimbra::v2::Gateway {
 public:
  RecordingGateway(nimbra::config::Config& config, asio::io_context& io)
      : Gateway(config, io, {}) {}

  // Called on the sessions' threads.
  Error SubDeviceLogin(const std::string& code, const std::string& id) override {
    add({"login", code, id, "", ""});
    return {};
  }
  Error SubDeviceLogout(const std::string& code, const std::string& id) override {
    add({"logout", code, id, "", ""});
    return {};
  }
  Error ReportStatus(const std::string& id, const std::string& cmd,
                     const json::Params& params) override {
    if (throwOnReport) throw std::runtime_error("report failed");
    std::string text;
    json::Writer w(text);
    Error err = params.Write(w);
    add({"report", "", id, cmd, text});
    return err;
  }

  // Any thread: the calls so far, all or of one kind.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> Of(const std::string& kind) const {
    std::vector<Call> out;
    for (const auto& c : Calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  std::atomic<bool> throwOnReport = false;  // a report that fails as one without memory would
  // Called with each call as it is made, on the session's thread; set before the server
  // starts.
  std::function<void(const Call&)> onCall;

 private:
  void add(Call call) {
    if (onCall) onCall(call);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// A terminal: a client connection to the server, written and read by the test.
class Terminal {
 public:
  explicit Terminal(asio::io_context& io) : io_(io) {}

  // A `receiveBuffer` other than 0 sets the socket's receive buffer (SO_RCVBUF) first,
  // so that a terminal that stops reading fills its side at once. A `source` address
  // (another of 127.0.0.0/8) is the one the connection comes from.
  asio::awaitable<void> Connect(uint16_t port, std::string host = "127.0.0.1",
                                int receiveBuffer = 0, std::string source = "") {
    asio::ip::tcp::socket s(io_);
    const asio::ip::tcp::endpoint to{asio::ip::make_address(host), port};
    if (receiveBuffer != 0 || !source.empty()) s.open(to.protocol());
    if (receiveBuffer != 0) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    if (!source.empty()) s.bind({asio::ip::make_address(source), 0});
    auto connectOp = s.async_connect(to, asio::use_awaitable);
    co_await std::move(connectOp);
    // What the test writes goes out at once, not held back for the acknowledgement of
    // what went before (which the kernel may delay by 40 ms of real time).
    s.set_option(asio::ip::tcp::no_delay(true));
    local = s.local_endpoint();
    conn.emplace(std::move(s));
  }
  asio::awaitable<std::error_code> Write(Bytes bytes) {
    auto sendOp = conn->Send(bytes);
    co_return co_await std::move(sendOp);
  }
  // What the gateway wrote within `wait`; empty when nothing came.
  asio::awaitable<tcp::Received> Read(Clock::duration wait) {
    auto receiveOp = conn->Receive(Clock::now() + wait);
    co_return co_await std::move(receiveOp);
  }
  // Ends the stream (FIN).
  void Close() { conn->Close(); }
  // Resets the connection (RST): a close with SO_LINGER 0.
  void Reset() {
    conn->Socket().set_option(asio::socket_base::linger(true, 0));
    conn->Close();
  }

  std::optional<tcp::Connection> conn;
  asio::ip::tcp::endpoint local;

 private:
  asio::io_context& io_;
};

class ServerTest : public ::testing::Test {
 protected:
  // The production durations: the simulated clock makes them cost nothing.
  static server::ServerTimings Timings() { return {}; }

  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("ahu-server-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("AHU_CONFIG_DIR", dir_.c_str(), 1);
    ::setenv("AHU_CONFIG_FILE", "config.toml", 1);
    WriteConfig("");
    ASSERT_FALSE(log::SetLevelString("DEBUG"));
  }

  void TearDown() override {
    // No session thread runs from here on; the sessions that the registry holds go while
    // their io_contexts are still there. The io_contexts themselves go last, after `io`,
    // whose pending accept holds a socket of one of them.
    if (pool) pool->Stop();
    srv.reset();
    if (HasFailure()) std::fprintf(stderr, "log:\n%s", logs.Text().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The configuration file: the device code, and `server` as the [Server] table's lines.
  void WriteConfig(const std::string& server) {
    std::ofstream(dir_ / "config.toml")
        << "[Server]\n"
        << server << "[Nimbra]\nDeviceCode = \"" << kDeviceCode << "\"\n";
    config::ResetForTesting();
  }

  // Makes the server and runs Start until it listens.
  void StartServer(server::ServerTimings timings = Timings(), std::string addr = "127.0.0.1") {
    srv = server::NewServer({}, std::move(addr), 0, gateway, timings);
    srv->SetEvents({.listening = {}, .terminals = &terminals});
    if (sessionThreads > 1) {
      pool.emplace(sessionThreads);
      srv->SetSessionContexts(pool->Contexts());
      pool->Start();
    }
    SpawnStart();
    loop.RunUntil([&] { return srv->ListenPort() != 0 || started.has_value(); });
    ASSERT_NE(srv->ListenPort(), 0) << (started ? started->Text() : "");
  }
  void SpawnStart() {
    asio::co_spawn(io, srv->Start(), [this](std::exception_ptr e, Error err) {
      if (e) std::rethrow_exception(e);
      started = err;
    });
  }

  // Connects a terminal that sends `id` as its registration packet at once. The strings
  // these coroutines take are their own copies: the awaitable may be started after the
  // statement that made it, when a temporary argument ("T1") is gone.
  asio::awaitable<void> Connect(Terminal& t, std::string id) {
    auto connectOp = t.Connect(srv->ListenPort());
    co_await std::move(connectOp);
    if (!id.empty()) {
      auto writeId = t.Write(Bytes(id.begin(), id.end()));
      co_await std::move(writeId);
    }
  }

  // Connects, reads the first poll (10 s after the connection) and waits for the
  // registration to be filed.
  asio::awaitable<bool> Register(Terminal& t, std::string id) {
    auto connectOp = Connect(t, id);
    co_await std::move(connectOp);
    auto readFirstPoll = t.Read(30s);
    auto first = co_await std::move(readFirstPoll);
    if (first.bytes != kPollFrame) co_return false;
    auto untilFiled = loop.Until([&] { return srv->GetClient(id) != nullptr; });
    co_return co_await std::move(untilFiled);
  }

  // Registers `id` from `older`, then from `newer`, and waits until the newer session holds
  // the entry. The sessions come back older first; both are null when a step failed.
  using SessionPair = std::pair<std::shared_ptr<server::Client>, std::shared_ptr<server::Client>>;
  asio::awaitable<SessionPair> RegisterTwice(Terminal& older, Terminal& newer, std::string id) {
    auto registrationOfOlder = Register(older, id);
    if (!co_await std::move(registrationOfOlder)) co_return SessionPair{};
    auto first = srv->GetClient(id);
    auto registrationOfNewer = Register(newer, id);
    if (!co_await std::move(registrationOfNewer)) co_return SessionPair{};
    auto untilNewerFiled = loop.Until([&] { return srv->GetClient(id) != first; });
    if (!co_await std::move(untilNewerFiled)) co_return SessionPair{};
    co_return SessionPair{first, srv->GetClient(id)};
  }

  // Registers `id` and answers its first poll with `power`; true once that first report is
  // filed.
  asio::awaitable<bool> RegisterAndReport(Terminal& t, std::string id, uint16_t power = 1) {
    auto registration = Register(t, std::move(id));
    if (!co_await std::move(registration)) co_return false;
    auto writeAnswer = t.Write(StatusAnswer(power));
    co_await std::move(writeAnswer);
    auto untilReported = loop.Until([&] { return gateway.Of("report").size() == 1; });
    co_return co_await std::move(untilReported);
  }

  // Runs `task` on the session's own thread, where alone the session may be touched, and
  // waits for it there; the result comes back to the test's io_context.
  template <class T>
  asio::awaitable<T> OnSession(const std::shared_ptr<server::Client>& session,
                               asio::awaitable<T> task) {
    auto run = asio::co_spawn(session->Executor(), std::move(task), asio::use_awaitable);
    co_return co_await std::move(run);
  }
  // Starts `task` on the session's own thread; its result lands in `out` on the test's
  // io_context.
  void SpawnOnSession(const std::shared_ptr<server::Client>& session, asio::awaitable<Error> task,
                      std::optional<Error>& out) {
    asio::co_spawn(session->Executor(), std::move(task),
                   asio::bind_executor(io, [&out](std::exception_ptr e, Error err) {
                     if (e) std::rethrow_exception(e);
                     out = std::move(err);
                   }));
  }
  asio::awaitable<bool> CloseFired(std::shared_ptr<server::Client> session) {
    auto task = [](std::shared_ptr<server::Client> s) -> asio::awaitable<bool> {
      co_return s->CloseFired();
    }(session);
    auto runOnSession = OnSession(session, std::move(task));
    co_return co_await std::move(runOnSession);
  }
  asio::awaitable<Error> Submit(std::shared_ptr<server::Client> session, Frame frame) {
    auto task = [](std::shared_ptr<server::Client> s, Frame f) -> asio::awaitable<Error> {
      auto handoff = s->Submit(std::move(f));
      co_return co_await std::move(handoff);
    }(session, std::move(frame));
    auto runOnSession = OnSession(session, std::move(task));
    co_return co_await std::move(runOnSession);
  }

  std::size_t Count(std::string_view needle) const { return logs.Count(needle); }
  bool Logged(std::string_view needle) const { return logs.Logged(needle); }

  // Before the io_contexts: the sessions that they hold keep their rows until they go.
  metrics::TerminalTable terminals;
  // The sessions' io_contexts and threads (sessionThreads above 1): declared before the
  // rest, so that they go after everything that may hold their sockets and timers.
  std::optional<server::IoPool> pool;
  asio::io_context io;
  Loop loop{io};
  LogCapture logs;
  nimbra::config::Config cloudConfig;
  RecordingGateway gateway{cloudConfig, io};
  std::shared_ptr<server::Server> srv;
  std::optional<Error> started;
  // The sessions' io threads; 1: none, the sessions run on `io`. Set before StartServer.
  std::size_t sessionThreads = 1;

 private:
  std::filesystem::path dir_;
};

// The same tests with the sessions on the test's io_context and on two io threads.
class ThreadsTest : public ServerTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ThreadsTest() { sessionThreads = GetParam(); }
};

inline std::string ThreadsName(const ::testing::TestParamInfo<std::size_t>& info) {
  return info.param == 1 ? "OneThread" : std::to_string(info.param) + "Threads";
}

}  // namespace ahu::testing
