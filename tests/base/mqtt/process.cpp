/*
 * Starts child processes with fork and execv and collects them with waitpid. Process leaves its
 * child running until Stop, while RunCommand waits at once and returns the exit status; both go
 * through Launch, which appends the child's output to a file.
 */
#include "tests/base/mqtt/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ahu::mqtt::test {
namespace {

pid_t Launch(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execv(args[0], args.data());
    // A failed execv thus shows as exit status 127, and _exit keeps the child from running the
    // test program's exit handlers.
    _exit(127);
  }
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& output)
    : pid_(Launch(argv, output)) {}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second Stop, such as the destructor's, do nothing instead of signalling a pid that may
  // have been reused.
  pid_ = -1;
}

int RunCommand(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = Launch(argv, output);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace ahu::mqtt::test
