#pragma once
// The benchmark's child processes: the broker and the subscriber.
#include <sys/types.h>

#include <string>
#include <vector>

namespace reportbench {

// fork + exec of argv[0] (a path) with standard input from /dev/null and standard output
// and error on `outFd` and `errFd` (/dev/null for -1). The child gets SIGTERM should the
// benchmark end first, so that none outlives it.
pid_t SpawnChild(const std::vector<std::string>& argv, int outFd, int errFd);

// SIGTERM, then waits for the child; pid becomes -1. Nothing when pid is not a child.
void StopChild(pid_t& pid);

}  // namespace reportbench
