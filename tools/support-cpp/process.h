#pragma once
// Child processes for tests and tools, and what goes with them: a program run with its
// standard output and error collected as they come (or written where the caller says),
// waited for with a time limit and stopped by a signal; temporary directories and files;
// free ports.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ahu::support {

struct ProcessOptions {
  std::map<std::string, std::string> env{};  // set in the child over what it inherits
  std::filesystem::path cwd{};               // the child's working directory; empty: ours
  // The descriptors the child's standard output and error are written to, for a caller that
  // reads them itself or sends them to a file; they stay the caller's to close. Unset: the
  // stream is collected (Stdout, Stderr).
  std::optional<int> outFd{};
  std::optional<int> errFd{};
  // The child's limit of open files (RLIMIT_NOFILE, soft and hard); unset: ours.
  std::optional<unsigned long> openFileLimit{};
};

class Process {
 public:
  // Starts argv[0] (a path) with standard input from /dev/null. The child gets SIGTERM
  // should the thread that started it end first, so that none outlives a crashed test or
  // tool.
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();  // kills the child (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (128 + the signal's number for a child ended by a signal); nothing
  // while it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }
  // SIGTERM, then the exit status; SIGKILL when the child is still there after `grace`.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Everything written so far; complete once Wait has returned a status. Empty for a
  // stream given to a descriptor of the caller's.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds `text`; false when the time ran out first or the
  // child ended without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

 private:
  void collect(int outFd, int errFd);  // -1: not collected

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outputDone_ = false;
};

// Runs a command to its end: its exit status, or nothing when it could not be started or
// ran longer than `timeout` (then it is killed). Its output, when asked for, in `output`.
std::optional<int> RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh, empty temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& file);
// Writes `text` as the whole of `file`, creating its folders first.
void WriteFile(const std::filesystem::path& file, std::string_view text);

// A loopback port that nothing listens on at the moment of the call. It is drawn below
// the kernel's ephemeral range, so that the outgoing connections of tests running in
// parallel do not take it before the caller's server binds it.
int FreePort();

}  // namespace ahu::support
