// SimTimers::InFlight, apart from Asio: the kernel's tcp_info (linux/tcp.h) has fields that
// the C library's copy, which Asio's headers bring in, lacks.
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ahu::sim {
namespace {

// The states of tcp_info::tcpi_state that matter here (netinet/tcp.h).
constexpr uint8_t kEstablished = 1;
constexpr uint8_t kSynSent = 2;
constexpr uint8_t kFinWait1 = 4;
constexpr uint8_t kFinWait2 = 5;
constexpr uint8_t kListen = 10;

// An address and port; an IPv4 address mapped into IPv6 (a dual-stack socket's view of an
// IPv4 peer) counts as the IPv4 address.
struct Endpoint {
  uint8_t address[16]{};
  uint16_t port = 0;
  bool known = false;
  bool operator==(const Endpoint& other) const {
    return known && other.known && port == other.port &&
           std::memcmp(address, other.address, sizeof address) == 0;
  }
  bool Loopback() const {
    static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (address[10] == 0xFF && address[11] == 0xFF && address[12] == 127) ||
           std::memcmp(address, kV6Loopback, sizeof address) == 0;
  }
};

Endpoint EndpointOf(const sockaddr_storage& storage) {
  Endpoint e;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    e.address[10] = e.address[11] = 0xFF;
    std::memcpy(e.address + 12, &a.sin_addr, 4);
    e.port = a.sin_port;
    e.known = true;
  } else if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(e.address, &a.sin6_addr, 16);
    e.port = a.sin6_port;
    e.known = true;
  }
  return e;
}

struct Socket {
  tcp_info info{};
  socklen_t infoSize = 0;
  Endpoint local, remote;
};

template <class Field>
bool Has(const Socket& s, const Field& field) {
  const auto end =
      reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&s.info) + sizeof field;
  return s.infoSize >= end;
}

// The process's TCP sockets other than listeners.
std::vector<Socket> TcpSockets() {
  std::vector<Socket> sockets;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return sockets;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    const int fd = static_cast<int>(number);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    Socket s;
    s.infoSize = sizeof s.info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &s.info, &s.infoSize) != 0) continue;
    if (s.info.tcpi_state == kListen) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      s.local = EndpointOf(address);
    }
    size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      s.remote = EndpointOf(address);
    }
    sockets.push_back(s);
  }
  ::closedir(dir);
  return sockets;
}

const Socket* PeerOf(const Socket& s, const std::vector<Socket>& all) {
  if (!s.remote.known) return nullptr;
  for (const Socket& other : all) {
    if (&other != &s && other.local == s.remote && other.remote == s.local) return &other;
  }
  return nullptr;
}

bool OnItsWay(const Socket& s, const std::vector<Socket>& all) {
  const tcp_info& i = s.info;
  if (i.tcpi_state == kSynSent) return true;
  // Written, not yet sent, with room at the peer: about to go (a full window holds the
  // bytes until the peer reads, which is no segment on its way).
  if (Has(s, i.tcpi_snd_wnd) && i.tcpi_notsent_bytes > 0 && i.tcpi_snd_wnd > 0) return true;
  const Socket* peer = PeerOf(s, all);
  // A connection whose other end on loopback is no socket of this process any more: that
  // end has been closed, and its end of stream or reset has not arrived yet (or it waits
  // to be accepted, which the listener's readiness shows).
  if (!peer && i.tcpi_state == kEstablished && s.remote.Loopback()) return true;
  if (!peer || !Has(s, i.tcpi_bytes_retrans) || !Has(*peer, peer->info.tcpi_bytes_received)) {
    // The other end is not in this process, or the kernel says too little: whatever has
    // not been acknowledged may still be on its way.
    return i.tcpi_unacked > 0;
  }
  // Acknowledged or not (the kernel delays acknowledgements for up to 40 ms), what the
  // peer has received has arrived.
  if (i.tcpi_bytes_sent - i.tcpi_bytes_retrans > peer->info.tcpi_bytes_received) return true;
  // An end of stream sent and not yet seen.
  const uint8_t peerState = peer->info.tcpi_state;
  return i.tcpi_state == kFinWait1 &&
         (peerState == kEstablished || peerState == kFinWait1 || peerState == kFinWait2);
}

// Whether a thread of the process other than the caller is running or ready to run: one
// that does work for an io_context (Asio resolves names on a thread of its own) posts its
// result there when done.
bool OtherThreadBusy() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  const std::string self = std::to_string(::gettid());
  bool busy = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    const int fd = ::open(("/proc/self/task/" + tid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "tid (name) S ...": the state follows the last parenthesis.
    const char* paren = std::strrchr(text, ')');
    if (paren && paren[1] == ' ' && (paren[2] == 'R' || paren[2] == 'D')) {
      busy = true;
      break;
    }
  }
  ::closedir(dir);
  return busy;
}

}  // namespace

bool InFlight() {
  const std::vector<Socket> sockets = TcpSockets();
  for (const Socket& s : sockets) {
    if (OnItsWay(s, sockets)) return true;
  }
  return OtherThreadBusy();
}

}  // namespace ahu::sim
