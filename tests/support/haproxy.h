#pragma once
// Debian's haproxy, run by a test with the fleet document's configuration
// (docs/haproxy.cfg): its addresses go in through the environment, as the file takes
// them, and what its admin socket says comes back.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/support-cpp/process.h"

namespace ahu::testing {

class Haproxy {
 public:
  // One gateway behind it: where it takes terminals and where its status endpoint is.
  struct Gateway {
    int port = 0;
    int statusPort = 0;
  };
  struct ServerState {
    std::string status;  // "UP", "DOWN", "MAINT", ..., as "show stat" says
    int sessions = 0;    // connections it holds to the gateway now
  };
  using States = std::map<std::pair<std::string, std::string>, ServerState>;  // backend, server

  // The configuration's servers gw1, gw2, gw3 in the order given; terminals at `port`.
  // Throws when haproxy is not installed or does not start.
  Haproxy(const std::vector<Gateway>& gateways, int port, int maxconn = 2000);

  int port() const { return port_; }
  support::Process& process() { return *process_; }
  // One command on the admin socket, and its answer.
  std::string Command(const std::string& command) const;
  States Stats() const;
  // The client address ("host:port") of every terminal's session it holds ("show sess").
  std::vector<std::string> ClientAddresses() const;

 private:
  support::TempDir dir_;
  int port_;
  std::unique_ptr<support::Process> process_;
};

// The fleet document's HAProxy configuration in the source tree.
std::string FleetHaproxyConfig();

}  // namespace ahu::testing
