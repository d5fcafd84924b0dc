/*
 * Runs haproxy in the foreground as a child process and questions it through a UNIX admin socket
 * in a temporary directory. The constructor passes addresses through environment variables and
 * returns only once the socket file exists, so commands can follow directly. Stats and
 * ClientAddresses each send a fresh command and parse the text that comes back; no state is kept
 * between calls.
 */
#include "tests/support/haproxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/dirs.h"
#include "tests/support/wait.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

// getline yields no field after a final comma, so that one is added by hand: "a,,b," gives "a",
// "", "b", "". Without it the last column would be missing from the row.
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

// Checked up front because the process is started through /usr/bin/env, which itself starts fine
// even when haproxy is absent.
bool ExecutableOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string FleetHaproxyConfig() { return (SourceDir() / "docs" / "haproxy.cfg").string(); }

Haproxy::Haproxy(const std::vector<Gateway>& gateways, int port, int maxconn) : port_(port) {
  if (gateways.size() != 3) throw std::invalid_argument("the configuration has three servers");
  if (!ExecutableOnPath("haproxy")) {
    throw std::runtime_error("haproxy is not installed (scripts/setup.sh installs it)");
  }
  support::ProcessOptions options;
  options.env = {{"FLEET_BIND", "127.0.0.1:" + std::to_string(port)},
                 {"FLEET_LOG", "stdout"},
                 {"FLEET_ADMIN_SOCKET", (dir_.path() / "admin.sock").string()},
                 {"FLEET_MAXCONN", std::to_string(maxconn)}};
  // The variable names count from 1: the first gateway fills GW1 and GW1_STATUS.
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    const std::string server = "GW" + std::to_string(i + 1);
    options.env[server] = "127.0.0.1:" + std::to_string(gateways[i].port);
    options.env[server + "_STATUS"] = std::to_string(gateways[i].statusPort);
  }
  // -db keeps haproxy from going into the background, so that process_ stays the running proxy and
  // can be watched and stopped.
  process_ = std::make_unique<support::Process>(
      std::vector<std::string>{"/usr/bin/env", "haproxy", "-db", "-f", FleetHaproxyConfig()},
      options);
  // The wait also ends when the process exits, so a rejected configuration is reported at once
  // with its error output, not after the full 10 s. That is why Running is asked again below.
  const bool up = WaitUntil(
      [&] { return std::filesystem::exists(dir_.path() / "admin.sock") || !process_->Running(); },
      10s, 10ms);
  if (!up || !process_->Running()) {
    throw std::runtime_error("haproxy did not start: " + process_->Stderr());
  }
}

// Each command has a connection of its own. haproxy closes it after the answer, which is how the
// read loop finds the end. A socket that cannot be reached gives an empty answer, not an
// exception.
std::string Haproxy::Command(const std::string& command) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir_.path() / "admin.sock").string();
  // One byte less than the array is copied, so the zeroed address keeps its terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer;
}

Haproxy::States Haproxy::Stats() const {
  States states;
  std::istringstream lines(Command("show stat"));
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    // The header line names the columns, so values are looked up by name and do not depend on
    // their position.
    if (line.rfind("# ", 0) == 0) {
      names = SplitCsv(line.substr(2));
      continue;
    }
    const std::vector<std::string> fields = SplitCsv(line);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) row[names[i]] = fields[i];
    const std::string server = row["svname"];
    // FRONTEND and BACKEND rows are totals, not servers. The blank line that ends the answer has
    // no server name and is dropped here as well.
    if (server == "FRONTEND" || server == "BACKEND" || server.empty()) continue;
    // An empty session count is taken as 0, because std::stoi throws on an empty string.
    states[{row["pxname"], server}] = {row["status"],
                                       row["scur"].empty() ? 0 : std::stoi(row["scur"])};
  }
  return states;
}

std::vector<std::string> Haproxy::ClientAddresses() const {
  std::vector<std::string> addresses;
  std::istringstream lines(Command("show sess"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" fe=terminals ") == std::string::npos) continue;  // not the admin socket's
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.rfind("src=", 0) == 0) addresses.push_back(word.substr(4));
    }
  }
  return addresses;
}

}  // namespace ahu::testing
