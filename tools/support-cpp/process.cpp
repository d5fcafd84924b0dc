/*
 * Starts child processes with fork and execve, gathers their output on a reader thread, and adds
 * helpers for files, temporary directories and ports. The constructor sets up a pipe per collected
 * stream; collect empties them into out_ and err_ until both end, then sets outputDone_. Those
 * three are shared between threads under mu_, with changed_ announcing news. Wait reaps the child
 * and stores its status in status_, on which Signal, Stop and the destructor rely.
 */
#include "tools/support-cpp/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace ahu::support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Follows the shell's convention: exit code 3 gives 3, and a child ended by SIGKILL (9) gives 128
// + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The lower end of the kernel's ephemeral port range.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // Kept when the file cannot be opened, since reading from a failed stream leaves the variable
  // alone.
  int low = 32768;
  in >> low;
  return low;
}

bool CanListen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tries the real thing, bind and listen, then closes the socket so that the caller can bind the
  // port. Nothing reserves it in between.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited entries that the options override are left out, so that such a name does not
    // appear twice in the child's environment.
    if (!options.env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  // These point into argv and envStrings, which must not change from here on. They are built
  // before the fork because the child must not allocate memory.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A pipe for each collected stream; -1 at both ends for one given to the caller's fd.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  const auto closeAll = [&] {
    for (const int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile; a write end held there
  // would delay the end of the stream. The copies dup2 makes in the child do not carry the flag.
  if ((!options.outFd && pipe2(out, O_CLOEXEC) != 0) ||
      (!options.errFd && pipe2(err, O_CLOEXEC) != 0)) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    closeAll();
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  const int childOut = options.outFd ? *options.outFd : out[1];
  const int childErr = options.errFd ? *options.errFd : err[1];
  // Taken before the fork for the child to compare with: a parent that ended before prctl took
  // effect would send no death signal.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    const int error = errno;
    closeAll();
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    // Only what is safe between fork and exec in a program with threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the parent went already
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(childOut, STDOUT_FILENO);
    dup2(childErr, STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.openFileLimit) {
      const rlimit limit{*options.openFileLimit, *options.openFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    // No PATH search is made, and a relative path is resolved after the chdir above. When execve
    // returns it has failed, and 127 reports that to RunCommand.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or the reader would never see the end of the stream.
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (out[0] < 0 && err[0] < 0) {
    outputDone_ = true;  // nothing to collect
    return;
  }
  reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(10s);
  }
  // Needed for an ended child too: the thread uses this object's members, and destroying a
  // joinable std::thread terminates the program.
  if (reader_.joinable()) reader_.join();
}

void Process::collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = (outFd >= 0) + (errFd >= 0);
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as an event as well: read then returns what is left in the pipe and,
      // after that, 0.
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores it from now on
        --open;
        continue;
      }
      // Locked only after the read, so that Stdout and Stderr are not held up by it.
      std::lock_guard lock(mu_);
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  outputDone_ = true;
  changed_.notify_all();
}

void Process::Signal(int sig) const {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // after that.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // Tried before the deadline is checked, so a timeout of 0 still polls once, which is how
    // Running works. A child can be reaped a single time; later calls use the stored status_.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = DecodeStatus(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // Everything the child wrote is in once its pipes have ended (unless a child of its
  // own still holds them).
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, 1s, [this] { return outputDone_; });
  return status_;
}

std::optional<int> Process::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  // A child that had already ended got no signal, and its stored status comes back here.
  if (auto status = Wait(grace)) return status;
  Signal(SIGKILL);
  return Wait(10s);
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // Searches the whole output from the start, so text written before the call, or split over two
    // reads, is found. outputDone_ ends the wait early, hence the second search for the result.
    return out_.find(text) != std::string::npos || outputDone_;
  }) && out_.find(text) != std::string::npos;
}

std::optional<int> RunCommand(const std::vector<std::string>& argv, std::string* output,
                              std::chrono::milliseconds timeout) {
  try {
    Process p(argv);
    auto status = p.Wait(timeout);
    // Standard output comes first, then standard error, not interleaved. After a timeout this
    // holds what had arrived by then; p's destructor kills the child.
    if (output) *output = p.Stdout() + p.Stderr();
    if (status == 127) return std::nullopt;  // could not be started
    return status;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("ahu-test-" + std::to_string(rd()));
    // False means the name exists already, so another is drawn; other errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without these rights the directory's entries could not be listed or removed. Only the top
  // directory gets them back.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);  // a test took them
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& file, std::string_view text) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

int FreePort() {
  int high = EphemeralLow();
  // With the usual 32768 the draw is from 22768 to 32767. A range starting at 10000 gives 1024 to
  // 9999, and one starting at 1024 or below leaves no room underneath, so 1024 to 65535 is used.
  int low = high > 12000 ? high - 10000 : 1024;
  if (high <= low) high = 65536;
  std::random_device rd;
  // Both bounds are inclusive, hence high - 1. A random draw makes it unlikely that parallel tests
  // settle on the same port.
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rd);
    if (CanListen(port)) return port;
  }
  throw std::runtime_error("no free loopback port found");
}

}  // namespace ahu::support
