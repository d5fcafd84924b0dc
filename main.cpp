// ahu-gateway: terminals of air-handling units on one side, the Nimbra platform on the other.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/bench_knobs.h"
#include "app/config_check.h"
#include "app/options.h"
#include "app/store_settings.h"
#include "base/config/config.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/log/fatal.h"
#include "base/log/log.h"
#include "handlers.h"
#include "metrics/terminals.h"
#include "nimbra-sdk/config/config.h"
#include "nimbra-sdk/v2/gateway.h"
#include "ops/known_units.h"
#include "ops/readiness.h"
#include "ops/status_endpoint.h"
#include "ops/status_server.h"
#include "ops/systemd_notify.h"
#include "ops/unit_metrics.h"
#include "schema/config_keys.h"
#include "server/io_pool.h"
#include "server/server.h"

namespace {

using ahu::schema::Key;

// A start-up failure: the error's text on standard error, exit status 2, no clean-up.
[[noreturn]] void Fail(const ahu::Error& err) { ahu::log::ExitWithError(err.Text()); }

// Every terminal holds a descriptor: take as many as the hard limit allows, as the Go
// runtime and nginx do, so that the usual soft limit of 1024 does not cap the terminals.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void WriteAll(int fd, const std::string& text) {
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// --help, --version, --check-config and a wrong command line: each ends the process
// here, before anything reaches the platform or opens a port.
void RunCommandLine(int argc, char** argv) {
  const ahu::CommandLine commandLine = ahu::ParseCommandLine(argc, argv);
  const std::string program = argc > 0 && argv[0] != nullptr
                                  ? std::filesystem::path(argv[0]).filename().string()
                                  : "ahu-gateway";
  switch (commandLine.action) {
    case ahu::Action::Run:
      return;
    case ahu::Action::Help:
      WriteAll(STDOUT_FILENO, ahu::Usage(program));
      std::exit(0);
    case ahu::Action::Version:
      WriteAll(STDOUT_FILENO, ahu::VersionText() + "\n");
      std::exit(0);
    case ahu::Action::Fail:
      WriteAll(STDERR_FILENO, program + ": " + commandLine.error + "\n" + ahu::Usage(program));
      std::exit(2);
    case ahu::Action::CheckConfig: {
      ahu::config::Init(argc, argv);
      std::string report;
      const int status = ahu::CheckConfig(report);
      ahu::log::WriteStdout(report);
      ahu::log::FlushStdout();
      std::exit(status);
    }
  }
}

// "Server.Port" when the system chose the port: what the file says, for the warning.
std::string PortAsWritten() {
  const std::string text = ahu::schema::ReadText(Key("Server.Port"));
  if (text.empty()) return "Server.Port is missing";
  if (text == "0") return "Server.Port is 0";
  std::string quoted;
  ahu::json::AppendQuoted(quoted, text);
  return "Server.Port = " + quoted + " reads 0";
}

nimbra::config::Config CloudConfig() {
  nimbra::config::Config cloud;
  cloud.NimbraServer = ahu::schema::ReadText(Key("Nimbra.Server"));
  cloud.ProductKey = ahu::schema::ReadText(Key("Nimbra.ProductKey"));
  cloud.DeviceCode = ahu::schema::ReadText(Key("Nimbra.DeviceCode"));
  cloud.Debug = ahu::schema::ReadBool(Key("Nimbra.Debug"));
  // MQTT over TLS: off unless Nimbra.UseTls is set.
  cloud.UseTls = ahu::schema::ReadBool(Key("Nimbra.UseTls"));
  cloud.CaFile = ahu::schema::ReadText(Key("Nimbra.CaFile"));
  cloud.KeyFile = ahu::schema::ReadText(Key("Nimbra.KeyFile"));
  cloud.BrokerCaFile = ahu::schema::ReadText(Key("Nimbra.BrokerCaFile"));
  cloud.Protocol = "mqtt";
  cloud.Version = "1.0.0";
  return cloud;
}

// What start-up builds and the process keeps to its end (main's frame holds it).
struct Running {
  Running(asio::io_context& io, std::shared_ptr<nimbra::v2::Gateway> gateway)
      : io(io), gateway(std::move(gateway)) {}

  asio::io_context& io;
  std::shared_ptr<nimbra::v2::Gateway> gateway;
  std::shared_ptr<ahu::server::Server> server;
  // The terminal sessions' io threads when there are several; none with one.
  std::unique_ptr<ahu::server::IoPool> sessionThreads;
  // What the status endpoint shows, only with one; with a store directory the units it
  // knows are kept there across a restart.
  ahu::metrics::TerminalTable* terminals = nullptr;
  std::unique_ptr<ahu::ops::KnownUnitsSaver> unitsSaver;
  std::unique_ptr<ahu::ops::SystemdNotifier> notifier;
  std::atomic<bool> listenerOpen{false};
  bool shuttingDown = false;
};

// The terminal sessions' io threads (Server.Threads): with one, everything runs on the
// one io_context; with more, the sessions are spread over io_contexts of their own and
// this thread keeps the listener, the cloud link and the status endpoint.
void MakeSessionThreads(Running& run) {
  const ahu::server::IoThreads threads = ahu::server::IoThreadsSetting();
  ahu::log::Infof("terminal sessions on {} io thread(s): {}", threads.count, threads.source);
  if (threads.count <= 1) return;
  run.sessionThreads = std::make_unique<ahu::server::IoPool>(threads.count);
  run.server->SetSessionContexts(run.sessionThreads->Contexts());
}

// Under systemd (NOTIFY_SOCKET): READY=1 once the listener is open, STATUS= with the
// terminals and the MQTT session, WATCHDOG=1 while every io thread turns.
void MakeSystemdNotifier(Running& run) {
  ahu::ops::NotifySources sources;
  sources.listenerOpen = [&run] { return run.listenerOpen.load(); };
  sources.status = [&run] {
    std::string stalled;
    if (run.sessionThreads && run.notifier) {
      const auto after =
          std::chrono::duration_cast<std::chrono::seconds>(run.notifier->StalledAfter());
      stalled = ahu::ops::StalledThreadsText(run.sessionThreads->Stalled(after), after);
    }
    return ahu::ops::GatewayStatus(run.server->RegisteredCount(), run.gateway->MqttState(),
                                   run.server->Draining(), stalled);
  };
  if (run.sessionThreads) {
    sources.threadsTurned = [pool = run.sessionThreads.get()](std::chrono::milliseconds age) {
      return pool->Stalled(age).empty();
    };
  }
  run.notifier = ahu::ops::SystemdNotifier::FromEnvironment(run.io, std::move(sources));
}

// The device server's task: listens and accepts; a listener that fails before shutdown
// ends the process with status 2.
void StartDeviceServer(Running& run) {
  const bool portChosenBySystem = ahu::schema::ReadInt(Key("Server.Port")) == 0;
  run.server->SetEvents({
      .listening =
          [&run, portChosenBySystem](uint16_t port) {
            run.listenerOpen = true;
            if (run.notifier) run.notifier->Turn();  // READY=1 at once
            if (portChosenBySystem) {
              ahu::log::Warningf("{}: the terminals' listener took port {} from the system",
                                 PortAsWritten(), port);
            }
          },
      .terminals = run.terminals,
  });
  asio::co_spawn(
      run.io,
      [](Running& run) -> asio::awaitable<void> {
        auto startOp = run.server->Start();
        ahu::Error err = co_await std::move(startOp);
        run.listenerOpen = false;
        if (err && !run.shuttingDown && !run.server->Draining()) Fail(err);
      }(run),
      asio::detached);
}

// The terminal table's bounds: Server.KnownUnits units and Server.KnownUnitsMB MiB at most
// (the oldest offline ones forgotten first), failing from Server.FailingPolls failed polls
// in a row.
ahu::metrics::TerminalTableOptions UnitOptions() {
  return {
      .maxUnits = static_cast<std::size_t>(ahu::schema::ReadCount(Key("Server.KnownUnits"))),
      .maxBytes = static_cast<std::size_t>(ahu::schema::ReadCount(Key("Server.KnownUnitsMB")))
                  << 20,
      .failingAfter = static_cast<uint32_t>(ahu::schema::ReadCount(Key("Server.FailingPolls"))),
  };
}

// The units known before the last stop, read back from the store directory, and a saver
// that keeps the file current (blocking, before the event loop runs).
std::unique_ptr<ahu::ops::KnownUnitsSaver> KeepKnownUnits(ahu::metrics::TerminalTable& table,
                                                          const std::string& dir) {
  const std::filesystem::path path = ahu::ops::KnownUnitsPath(dir);
  const ahu::ops::LoadedUnits loaded = ahu::ops::LoadKnownUnits(table, path);
  if (loaded.err) {
    ahu::log::Errorf("known units not read: {}", loaded.err.Text());
  } else if (loaded.units > 0 || loaded.skipped > 0) {
    ahu::log::Infof("known units: {} read from {}", loaded.units, path.string());
  }
  if (loaded.skipped > 0) {
    ahu::log::Warningf("known units: {} lines of {} could not be read", loaded.skipped,
                       path.string());
  }
  return std::make_unique<ahu::ops::KnownUnitsSaver>(table, path);
}

// The status endpoint (Server.StatusAddr), only when configured.
void StartStatusEndpoint(Running& run, const std::string& address) {
  ahu::ops::StatusSources sources;
  sources.terminals = run.terminals;
  sources.readiness = [&run] {
    return ahu::ops::GatewayReadiness(run.listenerOpen, run.server->Draining(),
                                      run.gateway->MqttState());
  };
  sources.sample = [gateway = run.gateway] { gateway->SampleMetrics(); };
  if (run.sessionThreads) {
    // A session io thread that has not noted the time for 5 s is held up by a handler,
    // and /healthz says which.
    sources.stuck = [pool = run.sessionThreads.get()] {
      constexpr std::chrono::seconds kStuckAfter{5};
      return ahu::ops::StalledThreadsText(pool->Stalled(kStuckAfter), kStuckAfter);
    };
  }
  auto* status = new ahu::ops::StatusServer(run.io, address, std::move(sources));
  // With a web configuration (TLS, passwords) that cannot be used, nothing is served
  // rather than the endpoint without the protection the file asks for.
  const std::string webConfig =
      ahu::BesideConfigFile(ahu::schema::ReadText(Key("Server.StatusWebConfig")));
  ahu::Error webError = webConfig.empty() ? ahu::Error{} : status->UseWebConfig(webConfig);
  if (webError) {
    ahu::log::Errorf("status endpoint not served: web configuration {}", webError.Text());
    return;
  }
  asio::co_spawn(run.io, ahu::ops::RunStatusEndpoint(*status, address), asio::detached);
}

// The device server's timings: the documented ones, unless a benchmark knob
// (bench_knobs.h) says otherwise.
ahu::server::ServerTimings BenchTimings(ahu::server::ServerTimings timings,
                                        const ahu::BenchKnobs& knobs) {
  if (knobs.pollInterval) timings.client.pollInterval = *knobs.pollInterval;
  if (knobs.pollDelay) timings.pollDelay = *knobs.pollDelay;
  if (!knobs.description.empty())
    ahu::log::Warningf("benchmark settings: {} (not for a gateway in service)", knobs.description);
  return timings;
}

}  // namespace

int main(int argc, char** argv) {
  RunCommandLine(argc, argv);
  // A closed standard output (a pipe whose reader went away) must not end the gateway.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output has a thread of its own: a slow reader never holds up the io thread.
  ahu::log::StartStdoutWriter();
  RaiseOpenFileLimit();
  ahu::config::Init(argc, argv);

  // Log level first: an unreadable or missing file surfaces here as an empty level.
  if (auto err = ahu::log::SetLevelString(ahu::schema::ReadText(Key("Server.RunMode")))) Fail(err);
  ahu::WarnAboutUnknownKeys();

  nimbra::config::Config cloud = CloudConfig();
  asio::io_context io(1);
  const ahu::BenchKnobs knobs = ahu::ReadBenchKnobs(&std::getenv);
  if (!knobs.error.empty()) Fail(ahu::Error::New(knobs.error));
  nimbra::v2::Timings cloudTimings;
  if (knobs.uplinkWindow) cloudTimings.uplinkWindow = *knobs.uplinkWindow;
  Running run(io, nimbra::v2::NewGateway(cloud, io, cloudTimings));
  auto& gateway = run.gateway;
  // SIGUSR1 drains (below); held from here on, so that it never ends the process.
  asio::signal_set drainSignal(io, SIGUSR1);
  // The "payload:" line of every report, unless Server.PayloadLines turns it off.
  gateway->SetPayloadLines(ahu::schema::ReadBool(Key("Server.PayloadLines")));

  // Identity over HTTP, before the event loop runs: blocking here is fine.
  if (auto [data, err] = gateway->Register(); err) Fail(err);
  if (auto [data, err] = gateway->Authentication(); err) Fail(err);
  // The on-disk store of uplink messages, when Nimbra.StoreDir is set (blocking too).
  const ahu::store::Settings storeSettings = ahu::ReadStoreSettings();
  gateway->OpenStore(storeSettings);
  ahu::ops::SetStoreLimit(storeSettings.Enabled() ? storeSettings.maxMB << 20 : 0);

  // "report" from the platform has no effect.
  gateway->SetReportCommandCallback(
      [](const std::string&, const std::string&) { return ahu::Error{}; });
  asio::co_spawn(io, gateway->Connect(), asio::detached);

  run.server =
      ahu::server::NewServer(ahu::server::Context{}, ahu::schema::ReadText(Key("Server.Addr")),
                             ahu::schema::ReadInt(Key("Server.Port")), *gateway,
                             BenchTimings(ahu::server::ReadServerTimings(), knobs));
  auto& server = run.server;
  if (auto err = server->SetDoor(ahu::server::ReadDoorSettings())) Fail(err);
  MakeSessionThreads(run);
  const std::string statusAddr = ahu::schema::ReadText(Key("Server.StatusAddr"));
  if (!statusAddr.empty()) {
    run.terminals = new ahu::metrics::TerminalTable(UnitOptions());  // for good
    if (storeSettings.Enabled()) run.unitsSaver = KeepKnownUnits(*run.terminals, storeSettings.dir);
  }
  MakeSystemdNotifier(run);
  // The session io threads note the time each second, for /healthz and the watchdog.
  if (run.sessionThreads && (!statusAddr.empty() || run.notifier)) {
    run.sessionThreads->StartHeartbeats();
  }
  StartDeviceServer(run);
  if (!statusAddr.empty()) StartStatusEndpoint(run, statusAddr);

  ahu::CommandObserver commandDone;
  if (run.terminals != nullptr) {
    commandDone = [terminals = run.terminals](const std::string& id, ahu::metrics::Command command,
                                              ahu::metrics::CommandOutcome outcome) {
      terminals->Command(id, command, outcome, std::chrono::system_clock::now());
    };
  }
  if (auto err = ahu::RegisterCommandHandlers(*gateway, *server, std::move(commandDone))) {
    Fail(err);
  }

  // SIGUSR1: the drain, once (see Server::Drain); a later one has no effect.
  drainSignal.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) server->Drain();
  });

  // The first shutdown signal runs the handler once; later signals are queued by the
  // signal set and never waited for, so they have no effect.
  asio::signal_set signals(io, SIGINT, SIGQUIT, SIGTERM);
  signals.add(SIGABRT);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    run.shuttingDown = true;
    gateway->Close();
    server->Stop();
    gateway->CloseStore();  // what waits for the disk is committed first
    if (run.unitsSaver) run.unitsSaver->SaveNow();
    // Whatever still runs (the MQTT disconnect, sessions) is cut off here.
    ahu::log::FlushStdout();
    std::_Exit(0);
  });

  if (run.sessionThreads) run.sessionThreads->Start();
  if (run.notifier) run.notifier->Start();
  io.run();
  return 0;
}
