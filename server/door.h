#pragma once
// The door of the terminal port: what the device server checks of a connection before
// any session is made for it, and the settings that say what to check.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ahu::server {

// The settings of the door, from the configuration file (ReadDoorSettings); the
// defaults take no decision of their own beyond the descriptor reserve.
struct DoorSettings {
  // Server.MaxConnections: the most terminal connections open at once. 0 (or absent):
  // derived from the open-file limit (DerivedMaxConnections).
  int64_t maxConnections = 0;
  // Server.ReusePort: the terminal listener shares its port with other gateways that set
  // it too (SO_REUSEPORT).
  bool reusePort = false;
  // Server.ProxyProtocol: every terminal connection starts with a PROXY protocol header
  // (v1 or v2, as a balancer's send-proxy writes it), whose source address is the
  // terminal's; a connection without a valid one is closed.
  bool proxyProtocol = false;
  // Server.MaxConnsPerAddr: the most terminal connections open at once from one source
  // address (the PROXY header's with proxyProtocol); one more is closed. 0: no limit.
  int64_t maxConnsPerAddr = 0;
  // Server.AllowIds: the file of the identifiers allowed to register (allow_list.h), as
  // written or made absolute against the configuration file's directory. Empty: any.
  std::string allowIds;
  // Server.DrainRate: terminal connections the drain (Server::Drain) closes a second.
  int64_t drainRate = 100;
  // Server.ProxyFrom: with proxyProtocol, the addresses and CIDR ranges of the balancers
  // whose headers are believed (tcp::AddressRanges); a connection from any other address
  // is closed at once, before a byte of it is read. Empty: a header from any peer.
  std::string proxyFrom{};
};

DoorSettings ReadDoorSettings();

// Descriptors kept free, beyond those open when the terminal listener opens, for what
// the gateway opens later: the MQTT connection and its replacement while reconnecting,
// the HTTP exchanges of authentication, the status endpoint's listener and connections,
// the store's files, /proc at a scrape, the configuration file when it is read again.
inline constexpr std::size_t kDescriptorReserve = 64;

// The cap on terminal connections when Server.MaxConnections is not set: the open-file
// limit (`softLimit`, RLIMIT_NOFILE's soft limit) less the descriptors open now and the
// reserve, at least 1. 0 (no cap) when the limit is unlimited.
std::size_t DerivedMaxConnections(uint64_t softLimit, std::size_t openNow);

// The descriptors this process has open (entries of /proc/self/fd); 0 when unknown.
std::size_t OpenDescriptors();
// RLIMIT_NOFILE's soft limit; 0 when unlimited or unknown.
uint64_t OpenFileLimit();

}  // namespace ahu::server
