#pragma once
// unit-sim run as a child process, its standard output and error collected as they come.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ahu::testing {

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();  // kills the child if it still runs
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // True once standard output holds `text`.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  std::string Output();
  std::string Errors();
  void Signal(int signal);
  // The exit status, or nothing if the child still runs after the time (or was killed).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  void Collect(int outFd, int errFd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
};

}  // namespace ahu::testing
