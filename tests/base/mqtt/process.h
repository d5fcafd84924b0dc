#pragma once
// Child processes for the tests that need a real broker or its tools.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ahu::mqtt::test {

class Process {
 public:
  // Starts argv[0] (a path) with its output sent to `output`.
  explicit Process(const std::vector<std::string>& argv, const std::string& output = "/dev/null");
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends SIGTERM and waits for the process to end; nothing when it has ended already.
  void Stop();
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its exit status (-1 when it could not run).
int RunCommand(const std::vector<std::string>& argv, const std::string& output = "/dev/null");

}  // namespace ahu::mqtt::test
