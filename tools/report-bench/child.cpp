/*
 * Starts helper processes by fork and exec and ends them again: the pid that SpawnChild returns is
 * what StopChild signals, reaps and resets.
 */
#include "tools/report-bench/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reportbench {

pid_t SpawnChild(const std::vector<std::string>& argv, int outFd, int errFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  // The parent leaves here, also with -1 when fork fails, a value StopChild ignores.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
  ::dup2(errFd >= 0 ? errFd : null, STDERR_FILENO);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace reportbench
