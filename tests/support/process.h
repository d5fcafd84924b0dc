#pragma once
// Test support: child processes with captured output, and the local platform stand-in.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ahu::testing {

// A child process whose standard output and error go to files in `dir`.
class Process {
 public:
  Process(std::vector<std::string> argv, std::filesystem::path dir,
          std::map<std::string, std::string> env = {}, std::filesystem::path cwd = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Exit status (or 128 + signal); nullopt when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`; false on timeout or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// A fresh, empty temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& text);

// The project's source and build directories.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// Calls `condition` every 20 ms until it holds; false when `timeout` passes first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A loopback port that nothing listens on at the moment of the call. It is drawn below
// the kernel's ephemeral range, so that the outgoing connections of tests running in
// parallel do not take it before the caller's server binds it.
int FreePort();

// One line of the platform's uplink.jsonl: a message that a gateway published.
struct UplinkEntry {
  int64_t seq = 0;
  std::chrono::system_clock::time_point time;  // when the broker received it
  std::string topic;
  std::string clientId;
  nlohmann::ordered_json message;  // keys in the order the gateway wrote them
};

// tools/platform-sim started on free loopback ports with its own data directory.
class PlatformSim {
 public:
  explicit PlatformSim(std::vector<std::string> extraArgs = {});
  std::string url() const { return url_; }
  int mqttPort() const { return mqttPort_; }
  int httpPort() const { return httpPort_; }
  const std::filesystem::path& dataDir() const { return data_.path(); }
  // POST/GET to the operator side; returns the body.
  std::string Get(const std::string& path) const;
  std::string Post(const std::string& path, const std::string& json) const;
  Process& process() { return *process_; }

  // Stop ends the platform with SIGTERM; Start runs it again on the same two ports with
  // the same data directory, so that identities and uplink.jsonl carry over.
  void Stop();
  void Start();

  // POST /sim/command; throws when the platform refuses. Without params the envelope
  // carries none.
  void SendCommand(const std::string& subDeviceId, const std::string& cmd,
                   const std::optional<nlohmann::json>& params = std::nullopt) const;
  // The "data" member of a GET, which throws when the platform refuses.
  nlohmann::json GetData(const std::string& path) const;

  // Every message logged in uplink.jsonl so far, oldest first, across restarts.
  std::vector<UplinkEntry> Uplink() const;
  // Those on topic "s" with this "action" (and "subDeviceId", when not empty).
  std::vector<UplinkEntry> Uplink(const std::string& action,
                                  const std::string& subDeviceId = "") const;

 private:
  void launch(int httpPort, int mqttPort);

  std::vector<std::string> extraArgs_;
  TempDir data_;
  std::unique_ptr<Process> process_;
  std::string url_;
  int httpPort_ = 0;
  int mqttPort_ = 0;
};

}  // namespace ahu::testing
