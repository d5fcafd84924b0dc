#pragma once
// End-to-end peers of the gateway binary: the gateway itself in a directory of its own,
// and tools/unit-sim terminals, each with what the tests read from their output.
#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/platform_sim.h"
#include "tests/support/wait.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {

// The child-process helpers, as the end-to-end tests name them.
using support::FreePort;
using support::Process;
using support::ProcessOptions;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;

// What goes into the gateway's config.toml besides the platform's address and the port.
struct GatewaySettings {
  std::string runMode = "debug";
  std::string deviceCode = "gw-e2e";
  std::string productKey = "ahu-demo-product";
  // Further lines of the [Nimbra] table, as written: `StoreDir = "/tmp/x"`.
  std::vector<std::string> nimbraLines{};
  // Further lines of the [Server] table, as written: `Threads = 2`.
  std::vector<std::string> serverLines{};
  // The gateway's limit of open files (soft and hard); unset: the test's own.
  std::optional<unsigned long> openFileLimit{};
  // Environment variables set for the gateway (a benchmark knob: bench_knobs.h).
  std::map<std::string, std::string> env{};
};

// One record of the gateway's standard output: the gateway log's and the cloud link's
// records both start with a local time stamp (milliseconds or whole seconds).
struct LogRecord {
  std::chrono::system_clock::time_point time;
  std::string text;  // what follows the time stamp, level tag included
};

// The gateway binary, run with its working directory holding the config.toml that it
// finds there.
class GatewayProcess {
 public:
  GatewayProcess(const std::string& binary, const std::string& platformUrl, int port,
                 GatewaySettings settings = {});

  Process& process() { return *process_; }
  int port() const { return port_; }
  const GatewaySettings& settings() const { return settings_; }

  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  // Occurrences of `text` in standard output.
  std::size_t Count(const std::string& text) const;
  bool WaitForCount(const std::string& text, std::size_t count,
                    std::chrono::milliseconds timeout) const;

  std::vector<LogRecord> Log() const;
  // The records holding `text`, oldest first.
  std::vector<LogRecord> Find(const std::string& text) const;
  // The JSON text of every "payload:" line, oldest first.
  std::vector<std::string> Payloads() const;

 private:
  TempDir dir_;
  int port_;
  GatewaySettings settings_;
  std::unique_ptr<Process> process_;
};

// A register write as the unit logged it: "unit ID: register R <- V".
struct RegisterWrite {
  std::string unit;
  int reg = 0;
  int value = 0;
  bool operator==(const RegisterWrite&) const = default;
};

// tools/unit-sim with the given terminal identifiers, connecting to 127.0.0.1:port.
class UnitSim {
 public:
  UnitSim(const std::string& binary, int gatewayPort, const std::vector<std::string>& ids,
          const std::vector<std::string>& extraArgs = {});

  Process& process() { return *process_; }
  std::string Stdout() const { return process_->Stdout(); }
  // Waits until unit `id` has made `count` connections to the gateway.
  bool WaitConnected(const std::string& id, std::chrono::milliseconds timeout,
                     std::size_t count = 1) const;
  std::vector<RegisterWrite> Writes() const;
  // SIGTERM, which closes every terminal connection; returns the exit status.
  std::optional<int> Stop();

 private:
  std::unique_ptr<Process> process_;
};

// The keys of a status report's "params", in the order the gateway writes them: the
// status record's (schema/status.h).
const std::vector<std::string>& StatusKeys();
// The keys of a JSON object, in order.
std::vector<std::string> KeysOf(const nlohmann::ordered_json& object);

// Counts non-overlapping occurrences of `text` in `in`.
std::size_t CountOf(const std::string& in, const std::string& text);

// A GET over HTTP (no proxy, 10 s at most): the status, 0 when nothing answered, the body
// and the header fields. With `acceptEncoding` ("gzip") curl asks for that coding and
// decodes the body.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string headers;
};
HttpAnswer HttpGet(const std::string& url, const std::string& acceptEncoding = "");

// Seconds from `from` to `to`, with a fraction.
double SecondsBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to);

}  // namespace ahu::testing
