#pragma once
// Child processes of the broker launcher and its users (the broker, mosquitto_passwd,
// mosquitto_sub).
#include <sys/types.h>

#include <string>
#include <vector>

namespace ahu::test {

// fork + exec of argv[0] (a path) with standard input from /dev/null and standard output
// and error on `outFd` and `errFd` (/dev/null for -1). The child gets SIGTERM should the
// thread that started it end first, so that none outlives a crashed test or tool.
pid_t SpawnChild(const std::vector<std::string>& argv, int outFd, int errFd);

// SIGTERM, then waits for the child; pid becomes -1. Nothing when pid is not a child.
void StopChild(pid_t& pid);

}  // namespace ahu::test
