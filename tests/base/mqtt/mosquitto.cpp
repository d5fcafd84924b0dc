/*
 * Runs a mosquitto process on a loopback port, with its configuration, password file and log in
 * one temporary folder. The constructor picks the port and writes the files, Start launches the
 * process and polls the port, and the destructor stops it before deleting the folder. Port and
 * folder belong to the object rather than to the process, so Stop followed by Start brings the
 * broker back at the same address with the same settings.
 */
#include "tests/base/mqtt/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/base/mqtt/raw_peer.h"

namespace ahu::mqtt::test {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";

// A successful TCP connect is taken as the sign that the broker listens; the connection is closed
// at once without sending anything.
bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string CurrentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

}  // namespace

bool HaveMosquitto() { return access(kMosquitto, X_OK) == 0; }

Mosquitto::Mosquitto(BrokerSetup setup) : setup_(std::move(setup)), port_(FreePort()) {
  char pattern[] = "/tmp/ahu-mqtt-XXXXXX";
  dir_ = mkdtemp(pattern);
  if (!setup_.user.empty()) {
    // The password file must exist before Start, because the configuration names it whenever a
    // user is set.
    RunCommand({kPasswd, "-b", "-c", dir_ + "/passwords", setup_.user, setup_.password});
  }
  WriteConfig();
}

Mosquitto::~Mosquitto() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Mosquitto::WriteConfig() const {
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n"
       << "log_type all\n"
       << "connection_messages true\n"
       // Run as whoever runs the tests, so that the log can be written (as root mosquitto
       // would otherwise switch to its own user).
       << "user " << CurrentUser() << "\n";
  if (setup_.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n"
         << "password_file " << dir_ << "/passwords\n";
  }
  if (!setup_.certFile.empty()) {
    conf << "certfile " << setup_.certFile << "\n"
         << "keyfile " << setup_.keyFile << "\n"
         << "cafile " << setup_.caFile << "\n"
         << "require_certificate " << (setup_.requireClientCertificate ? "true" : "false") << "\n";
  }
}

bool Mosquitto::Start() {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kMosquitto, "-c", dir_ + "/mosquitto.conf"},
      dir_ + "/mosquitto.out");
  // Up to 200 tries with 10 ms between them give the broker about 2 s to open its port.
  for (int i = 0; i < 200; ++i) {
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Mosquitto::Stop() {
  // Process::Stop waits for the child to end, so the port is no longer held by it when this
  // returns.
  if (process_) process_->Stop();
  process_.reset();
}

std::string Mosquitto::Log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ahu::mqtt::test
