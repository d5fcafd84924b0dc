// ahu-gateway: terminals of air-handling units on one side, the Nimbra platform on the other.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/config/config.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "handlers.h"
#include "nimbra-sdk/config/config.h"
#include "nimbra-sdk/v2/gateway.h"
#include "server/server.h"

namespace {

// A start-up failure: the error's text on standard error, exit status 2, no clean-up.
[[noreturn]] void Fail(const ahu::Error& err) {
  ahu::log::FlushStdout();
  std::string line = err.Text() + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(2);
}

// Every terminal holds a descriptor: take as many as the hard limit allows, as the Go
// runtime and nginx do, so that the usual soft limit of 1024 does not cap the terminals.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (a pipe whose reader went away) must not end the gateway.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output has a thread of its own: a slow reader never holds up the io thread.
  ahu::log::StartStdoutWriter();
  RaiseOpenFileLimit();
  ahu::config::Init(argc, argv);

  // Log level first: an unreadable or missing file surfaces here as an empty level.
  if (auto err = ahu::log::SetLevelString(ahu::config::GetString("Server.RunMode"))) Fail(err);

  nimbra::config::Config cloud;
  cloud.NimbraServer = ahu::config::GetString("Nimbra.Server");
  cloud.ProductKey = ahu::config::GetString("Nimbra.ProductKey");
  cloud.DeviceCode = ahu::config::GetString("Nimbra.DeviceCode");
  cloud.Debug = ahu::config::GetBool("Nimbra.Debug");
  cloud.Protocol = "mqtt";
  cloud.Version = "1.0.0";

  asio::io_context io(1);
  auto gateway = nimbra::v2::NewGateway(cloud, io);

  // Identity over HTTP, before the event loop runs: blocking here is fine.
  if (auto [data, err] = gateway->Register(); err) Fail(err);
  if (auto [data, err] = gateway->Authentication(); err) Fail(err);

  // "report" from the platform has no effect.
  gateway->SetReportCommandCallback(
      [](const std::string&, const std::string&) { return ahu::Error{}; });
  asio::co_spawn(io, gateway->Connect(), asio::detached);

  auto server = ahu::server::NewServer(ahu::server::Context{}, ahu::config::GetString("Server.Addr"),
                                       ahu::config::GetInt("Server.Port"), *gateway);
  bool shuttingDown = false;
  asio::co_spawn(
      io,
      [](std::shared_ptr<ahu::server::Server> server, bool& shuttingDown) -> asio::awaitable<void> {
        ahu::Error err = co_await server->Start();
        if (err && !shuttingDown) Fail(err);
      }(server, shuttingDown),
      asio::detached);

  if (auto err = ahu::RegisterCommandHandlers(*gateway, *server)) Fail(err);

  // The first shutdown signal runs the handler once; later signals are queued by the
  // signal set and never waited for, so they have no effect.
  asio::signal_set signals(io, SIGINT, SIGQUIT, SIGTERM);
  signals.add(SIGABRT);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    shuttingDown = true;
    gateway->Close();
    server->Stop();
    // Whatever still runs (the MQTT disconnect, sessions) is cut off here.
    ahu::log::FlushStdout();
    std::_Exit(0);
  });

  io.run();
  return 0;
}
