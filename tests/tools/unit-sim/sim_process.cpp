/*
 * Runs the simulator as a child whose standard output and error flow through two pipes to a reader
 * thread. That thread appends to two strings under a mutex and wakes anyone waiting for text.
 * WaitExit reaps the child, then joins the reader, so the collected text is complete once it has
 * an exit status. The mutex covers the strings only, not the recorded status.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace ahu::testing {

SimProcess::SimProcess(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv = {UNIT_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int rc = posix_spawn(&pid_, UNIT_SIM_PATH, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends: while one is open the reader sees no end of file, and
  // joining it would hang.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " UNIT_SIM_PATH);
  }
  reader_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
}

SimProcess::~SimProcess() {
  // The kill comes before the join because the reader polls without a timeout and ends only when
  // both pipes do.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void SimProcess::Collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up, so the read returning 0 is what
      // closes that pipe.
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores it from now on
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
}

bool SimProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches all output since the start, so text printed before the call counts as well.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::string SimProcess::Output() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string SimProcess::Errors() {
  std::lock_guard lock(mutex_);
  return err_;
}

void SimProcess::Signal(int signal) {
  // Once reaped, the process id may belong to another process, so no signal is sent then.
  if (!status_) kill(pid_, signal);
}

std::optional<int> SimProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // -1 marks a child ended by a signal: it counts as reaped here, yet is reported as no exit
      // status below.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(10000);
  }
  // Everything the child wrote is in once its pipes have ended.
  if (reader_.joinable()) reader_.join();
  return status_ == -1 ? std::nullopt : status_;
}

}  // namespace ahu::testing
