/*
 * Runs a real mosquitto broker as a child process and reads what it delivers through a
 * mosquitto_sub pipe. The broker's password file, configuration, log and output share one
 * temporary directory, which goes when the broker object does. Setup failures do not throw: they
 * leave the ready or subscribed flag false for the test to check. A subscriber has to be
 * constructed before the messages it should see are published, and its payloads are read from the
 * same pipe after the handshake lines.
 */
#include "mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sockets.h"

namespace cloudtest {
namespace {

constexpr char kBroker[] = "/usr/sbin/mosquitto";

bool Accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool Mosquitto::Available() {
  // The broker is started by its absolute path, while the other tools are looked up on the shell's
  // PATH.
  return ::access(kBroker, X_OK) == 0 &&
         std::system("command -v mosquitto_passwd >/dev/null 2>&1") == 0 &&
         std::system("command -v mosquitto_sub stdbuf >/dev/null 2>&1") == 0;
}

Mosquitto::Mosquitto(const std::string& user, const std::string& password) {
  char dir[] = "/tmp/v2-cloud-mosquitto-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  const std::string passwords = dir_ + "/passwords";
  // On failure pid_ stays -1 and ready_ false, so the destructor only has the directory to remove.
  if (std::system(fmt::format("mosquitto_passwd -c -b '{}' '{}' '{}' >/dev/null 2>&1", passwords,
                              user, password)
                      .c_str()) != 0) {
    return;
  }
  port_ = FreePort();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // broker reads it.
  std::ofstream(dir_ + "/mosquitto.conf") << fmt::format(
      "listener {} 127.0.0.1\nallow_anonymous true\npassword_file {}\n"
      "persistence false\nuser root\nlog_dest file {}/broker.log\nlog_type all\n",
      port_, passwords, dir_);
  // Both strings are built before the fork, so the child only makes system calls before exec.
  const std::string config = dir_ + "/mosquitto.conf";
  const std::string output = dir_ + "/output.txt";
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(kBroker, kBroker, "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls for at most 250 x 20 ms, about 5 s; a broker that never listens leaves ready_ false.
  for (int i = 0; i < 250 && !ready_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready_ = Accepting(port_);
  }
}

Mosquitto::~Mosquitto() {
  // The guard matters: kill with -1 would signal every process it may. Waiting reaps the child and
  // ends its writes before the directory goes.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Mosquitto::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::string Mosquitto::Log() const {
  std::ifstream in(dir_ + "/broker.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Subscriber::Subscriber(uint16_t port, int count) : count_(count) {
  // -d prints the protocol steps, so we know when the subscription stands (line-buffered
  // by stdbuf, or they would arrive only at exit); -W bounds its life.
  pipe_ = ::popen(
      fmt::format("stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p {} -t s -q 1 -C {} -W 10 2>&1", port,
                  count)
          .c_str(),
      "r");
  char line[4096];
  // Consumes output up to the SUBACK line; end of output first means subscribed_ stays false.
  while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
    if (std::string_view(line).find("received SUBACK") != std::string_view::npos) {
      subscribed_ = true;
      break;
    }
  }
}

Subscriber::~Subscriber() {
  if (pipe_) ::pclose(pipe_);
}

std::vector<std::string> Subscriber::Payloads() {
  std::vector<std::string> payloads;
  static char line[1 << 16];
  // Each fgets blocks until a line comes; the -C and -W options make the tool exit, which ends the
  // loop.
  while (pipe_ && static_cast<int>(payloads.size()) < count_ &&
         std::fgets(line, sizeof line, pipe_)) {
    std::string text(line);
    if (!text.starts_with("{")) continue;  // a protocol step, not a payload
    if (text.ends_with('\n')) text.pop_back();
    payloads.push_back(std::move(text));
  }
  return payloads;
}

}  // namespace cloudtest
