// SimTimers::TcpInFlight, apart from Asio: the kernel's tcp_info (linux/tcp.h) has fields
// that the C library's copy, which Asio's headers bring in, lacks.
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ahu::testing {
namespace {

// The states of tcp_info::tcpi_state that matter here (netinet/tcp.h).
constexpr uint8_t kEstablished = 1;
constexpr uint8_t kSynSent = 2;
constexpr uint8_t kFinWait1 = 4;
constexpr uint8_t kFinWait2 = 5;
constexpr uint8_t kListen = 10;

struct Endpoint {
  sockaddr_storage address{};
  socklen_t size = 0;
  bool operator==(const Endpoint& other) const {
    return size == other.size && std::memcmp(&address, &other.address, size) == 0;
  }
};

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
    s.local.size = s.remote.size = sizeof(sockaddr_storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s.local.address), &s.local.size);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s.remote.address), &s.remote.size) != 0) {
      s.remote.size = 0;
    }
    sockets.push_back(s);
  }
  ::closedir(dir);
  return sockets;
}

const Socket* PeerOf(const Socket& s, const std::vector<Socket>& all) {
  if (s.remote.size == 0) return nullptr;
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
  if (!peer || !Has(s, i.tcpi_bytes_retrans) || !Has(*peer, peer->info.tcpi_bytes_received)) {
    // The other end is not in this process, or closed, or the kernel says too little:
    // whatever has not been acknowledged may still be on its way.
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

}  // namespace

bool TcpInFlight() {
  const std::vector<Socket> sockets = TcpSockets();
  for (const Socket& s : sockets) {
    if (OnItsWay(s, sockets)) return true;
  }
  return false;
}

}  // namespace ahu::testing
