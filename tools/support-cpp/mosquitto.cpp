/*
 * Sets up and runs a private mosquitto broker on a loopback port. The constructor picks the port
 * and writes the configuration once; Start launches the broker on it and probes the port until a
 * connection succeeds. Because port and folder belong to the object and not to the child process,
 * Stop followed by Start brings the broker back at the same address.
 */
#include "tools/support-cpp/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace ahu::support {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";

// A plain TCP connect that is closed at once. No MQTT or TLS is spoken, so the probe works for
// either kind of listener.
bool Accepts(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  // A user id without an entry in the user database falls back to root.
  return pw ? pw->pw_name : "root";
}

}  // namespace

bool Mosquitto::Available() {
  return ::access(kMosquitto, X_OK) == 0 && ::access(kPasswd, X_OK) == 0;
}

Mosquitto::Mosquitto(MosquittoOptions options)
    : options_(std::move(options)), port_(static_cast<uint16_t>(FreePort())) {
  char pattern[] = "/tmp/ahu-mosquitto-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  // Stays false when the folder, the configuration or the password file could not be made; Start
  // then refuses to run.
  configured_ = port_ != 0 && writeConfig();
}

Mosquitto::~Mosquitto() {
  // The broker goes first, as its log and configuration are in the folder removed next.
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool Mosquitto::writeConfig() const {
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "log_dest file " << dir_
       << "/mosquitto.log\n"
       // Run as whoever runs the tests, so that the log can be written (as root mosquitto
       // would otherwise switch to its own user).
       << "user " << CurrentUser() << "\n";
  if (options_.logging == MosquittoOptions::Logging::Packets) {
    conf << "log_type all\n"
         << "connection_messages true\n";
  } else {
    conf << "log_type error\n";
  }
  if (options_.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous " << (options_.alsoAnonymous ? "true" : "false") << "\n"
         << "password_file " << dir_ << "/passwords\n";
  }
  if (!options_.certFile.empty()) {
    // These settings belong to the listener opened by the first line of the file and have to
    // follow it.
    conf << "certfile " << options_.certFile << "\n"
         << "keyfile " << options_.keyFile << "\n"
         << "cafile " << options_.caFile << "\n"
         << "require_certificate " << (options_.requireClientCertificate ? "true" : "false")
         << "\n";
  }
  for (const auto& line : options_.extraConfig) conf << line << "\n";
  conf.close();
  // Checked after close, so that a failure in flushing the last buffered lines counts too.
  if (!conf) return false;
  // -c creates the password file and -b takes the password from the command line.
  return options_.user.empty() || RunCommand({kPasswd, "-b", "-c", dir_ + "/passwords",
                                              options_.user, options_.password}) == 0;
}

bool Mosquitto::Start(std::chrono::milliseconds limit) {
  if (!configured_) return false;
  // A broker left from an earlier Start has to release the port before the new one binds it.
  Stop();
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kMosquitto, "-c", dir_ + "/mosquitto.conf"});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    if (!process_->Running()) return false;  // ended: a bad setting, or the port taken
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Out of time: the child is kept in process_ until Stop, the next Start or the destructor ends
  // it.
  return false;
}

void Mosquitto::Stop() {
  if (process_) process_->Stop();
  process_.reset();
}

std::string Mosquitto::Log() const { return ReadFile(dir_ + "/mosquitto.log"); }

}  // namespace ahu::support
