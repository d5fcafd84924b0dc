#pragma once
// A device server on loopback, on simulated time with its production durations (the first
// poll 10 s after the accept, 5 s for each answer, 10 s between polls), a cloud link that
// records its uplink calls, captured log records and scripted terminals.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config/config.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/metrics/terminals.h"
#include "base/tcp/connection.h"
#include "nimbra-sdk/v2/gateway.h"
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

  Error SubDeviceLogin(const std::string& code, const std::string& id) override {
    calls.push_back({"login", code, id, "", ""});
    return {};
  }
  Error SubDeviceLogout(const std::string& code, const std::string& id) override {
    calls.push_back({"logout", code, id, "", ""});
    return {};
  }
  Error ReportStatus(const std::string& id, const std::string& cmd,
                     const json::Params& params) override {
    if (throwOnReport) throw std::runtime_error("report failed");
    std::string text;
    json::Writer w(text);
    Error err = params.Write(w);
    calls.push_back({"report", "", id, cmd, text});
    return err;
  }

  std::vector<Call> Of(const std::string& kind) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.kind == kind) out.push_back(c);
    return out;
  }

  std::vector<Call> calls;
  bool throwOnReport = false;  // a report that fails as one without memory would
};

// A terminal: a client connection to the server, written and read by the test.
class Terminal {
 public:
  explicit Terminal(asio::io_context& io) : io_(io) {}

  // A `receiveBuffer` other than 0 sets the socket's receive buffer (SO_RCVBUF) first,
  // so that a terminal that stops reading fills its side at once.
  asio::awaitable<void> Connect(uint16_t port, const std::string& host = "127.0.0.1",
                                int receiveBuffer = 0) {
    asio::ip::tcp::socket s(io_);
    const asio::ip::tcp::endpoint to{asio::ip::make_address(host), port};
    if (receiveBuffer != 0) {
      s.open(to.protocol());
      s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    co_await s.async_connect(to, asio::use_awaitable);
    // What the test writes goes out at once, not held back for the acknowledgement of
    // what went before (which the kernel may delay by 40 ms of real time).
    s.set_option(asio::ip::tcp::no_delay(true));
    local = s.local_endpoint();
    conn.emplace(std::move(s));
  }
  asio::awaitable<std::error_code> Write(Bytes bytes) { co_return co_await conn->Send(bytes); }
  // What the gateway wrote within `wait`; empty when nothing came.
  asio::awaitable<tcp::Received> Read(Clock::duration wait) {
    co_return co_await conn->Receive(Clock::now() + wait);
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
    std::ofstream(dir_ / "config.toml") << "[Nimbra]\nDeviceCode = \"" << kDeviceCode << "\"\n";
    ::setenv("AHU_CONFIG_DIR", dir_.c_str(), 1);
    ::setenv("AHU_CONFIG_FILE", "config.toml", 1);
    config::ResetForTesting();
    ASSERT_FALSE(log::SetLevelString("DEBUG"));
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "log:\n%s", logs.Text().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Makes the server and runs Start until it listens.
  void StartServer(server::ServerTimings timings = Timings(), std::string addr = "127.0.0.1") {
    srv = server::NewServer({}, std::move(addr), 0, gateway, timings);
    srv->SetEvents({.listening = {}, .terminals = &terminals});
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

  // Connects a terminal that sends `id` as its registration packet at once.
  asio::awaitable<void> Connect(Terminal& t, const std::string& id) {
    co_await t.Connect(srv->ListenPort());
    if (!id.empty()) co_await t.Write(Bytes(id.begin(), id.end()));
  }

  // Connects, reads the first poll (10 s after the connection) and waits for the
  // registration to be filed.
  asio::awaitable<bool> Register(Terminal& t, const std::string& id) {
    co_await Connect(t, id);
    auto first = co_await t.Read(30s);
    if (first.bytes != kPollFrame) co_return false;
    co_return co_await loop.Until([&] { return srv->GetClient(id) != nullptr; });
  }

  std::size_t Count(std::string_view needle) const { return logs.Count(needle); }
  bool Logged(std::string_view needle) const { return logs.Logged(needle); }

  // Before the io_context: the sessions that it holds keep their rows until it goes.
  metrics::TerminalTable terminals;
  asio::io_context io;
  Loop loop{io};
  LogCapture logs;
  nimbra::config::Config cloudConfig;
  RecordingGateway gateway{cloudConfig, io};
  std::shared_ptr<server::Server> srv;
  std::optional<Error> started;

 private:
  std::filesystem::path dir_;
};

}  // namespace ahu::testing
