// poll-floor: the least a process can do for the terminals' poll rounds, as a yardstick
// for the gateway's own cost. It accepts terminals as the gateway does and runs the same
// round on each, with nothing but the system calls the round needs, one epoll loop and
// no decoding: write the 8-byte status poll 10 s apart; read the answer by the gateway's
// receive rule (a read of at most 128 bytes; after a full one, the rest of the burst,
// then a wait of up to --burst-gap-us for more); write one MQTT PUBLISH (QoS 1, a
// payload as long as the gateway's) to the broker, read the broker's PUBACKs, and write
// one "payload:" line to standard output. Every write is made on its own, one per round:
// what a gateway saves below that by gathering writes, it saves below this floor. Waits
// are as precise as the gateway's (epoll_pwait2), so no coarse clock batches them. A
// broker that falls behind fills the socket: the floor then waits for room, reading the
// broker's acknowledgements meanwhile, as a gateway's MQTT client would.
//
// With --publish 0 the round ends with the answer (no broker, no standard-output line):
// the yardstick of device-server-bench, whose cloud link only counts.
//
//   poll-floor --port P [--broker HOST:PORT [--topic T] | --publish 0] [--poll-ms MS]
//              [--poll-delay-ms MS] [--burst-gap-us US] [--fixed-timeline 1]
//              [--report-ms MS]
//
// The PUBLISH goes to topic "floor" unless --topic says otherwise (a subscriber that
// counts the gateway's reports on "s" counts the floor's the same way).
//
// Prints to standard error every --report-ms (default 1000):
// "floor: t=<s>s terminals=<n> rounds=<total>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kPoll[8] = {0x02, 0x03, 0x00, 0x00, 0x00, 0x54, 0x44, 0x06};
constexpr std::size_t kFirstRead = 128;
constexpr std::size_t kMaxReceive = 4096;
constexpr std::size_t kAnswerLength = 173;
// A devSend message as the gateway publishes it, with the terminal's identifier cut out.
constexpr std::string_view kPayloadHead = R"({"action":"devSend","msgId":1,"subDeviceId":")";
constexpr std::string_view kPayloadTail =
    R"(","deviceCode":"bench-gw","timestamp":1797846977,"data":{"cmd":"status","params":)"
    R"({"power":1,"mode":2,"new_fan":0,"fan_speed":3,"set_temp":24,"temperature":231,)"
    R"("humidity":45,"air_quality":0,"co2":612,"fan_gate_one":0,"fan_gate_two":0,)"
    R"("fan_gate_three":0,"fan_gate_four":0,"fan_gate_five":0,"fan_gate_one_level":0,)"
    R"("fan_gate_two_level":0,"fan_gate_three_level":0,"fan_gate_four_level":0,)"
    R"("fan_gate_five_level":0}}})";

struct Options {
  int port = 0;
  std::string brokerHost = "127.0.0.1";
  int brokerPort = 1883;
  std::chrono::milliseconds pollInterval{10'000};
  std::chrono::milliseconds pollDelay{10'000};
  std::chrono::microseconds burstGap{1000};  // 0: publish right after the rest of a burst
  // The next poll of a terminal is due an interval after the previous one went out, as in
  // the gateway; with this set, an interval after the previous one was due instead, so
  // that a late poll does not move the later ones.
  bool fixedTimeline = false;
  bool publish = true;  // the MQTT PUBLISH and the "payload:" line of each round
  std::string topic = "floor";
  std::chrono::milliseconds reportEvery{1000};
};

struct Terminal {
  bool open = false;
  bool registered = false;
  std::string id;
  uint64_t burst = 0;      // numbers the burst waits; 0 when none is under way
  std::size_t length = 0;  // bytes of the answer collected so far
  bool isAnswer = false;   // it began 02 03 A8
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--port") {
      o.port = std::stoi(value);
    } else if (flag == "--broker") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      o.brokerHost = value.substr(0, colon);
      o.brokerPort = std::stoi(value.substr(colon + 1));
    } else if (flag == "--poll-ms") {
      o.pollInterval = std::chrono::milliseconds(std::stoi(value));
    } else if (flag == "--poll-delay-ms") {
      o.pollDelay = std::chrono::milliseconds(std::stoi(value));
    } else if (flag == "--burst-gap-us") {
      o.burstGap = std::chrono::microseconds(std::stoi(value));
    } else if (flag == "--fixed-timeline") {
      o.fixedTimeline = value == "1";
    } else if (flag == "--topic") {
      o.topic = value;
    } else if (flag == "--publish") {
      o.publish = value != "0";
    } else if (flag == "--report-ms") {
      o.reportEvery = std::chrono::milliseconds(std::max(1, std::stoi(value)));
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

void appendVarint(std::string& out, std::size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

void appendString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

// Writes all of `data`. A full socket (the broker is slower than the rounds for a moment)
// is waited on, and what the broker sends meanwhile goes to `drain`, so that a broker
// that cannot write its acknowledgements to us does not stop reading either.
template <class Drain>
void writeAll(int fd, const void* data, std::size_t size, Drain&& drain) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{.fd = fd, .events = POLLOUT | POLLIN, .revents = 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) die("wait for the broker");
      if (room.revents & POLLIN) drain();
      continue;
    }
    if (n <= 0) die("write to broker");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeAll(int fd, const void* data, std::size_t size) {
  writeAll(fd, data, size, [] {});
}

// A blocking connection with CONNECT and CONNACK done; non-blocking afterwards.
int connectBroker(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.brokerPort));
  if (inet_pton(AF_INET, o.brokerHost.c_str(), &addr.sin_addr) != 1) die("broker address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect broker");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string body;
  appendString(body, "MQTT");
  body.push_back(4);     // 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // no keep-alive: nothing but the rounds goes out
  body.push_back(0);
  appendString(body, "poll-floor");
  std::string packet(1, '\x10');
  appendVarint(packet, body.size());
  packet += body;
  writeAll(fd, packet.data(), packet.size());
  uint8_t connack[4];
  std::size_t got = 0;
  while (got < 4) {
    const ssize_t n = ::read(fd, connack + got, 4 - got);
    if (n <= 0) die("read CONNACK");
    got += static_cast<std::size_t>(n);
  }
  if (connack[0] != 0x20 || connack[3] != 0) die("CONNACK refused");
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(fd, 1 << 30) != 0) die("listen");
  return fd;
}

class Floor {
 public:
  explicit Floor(const Options& o) : o_(o) {
    epoll_ = epoll_create1(0);
    listener_ = listenOn(o.port);
    watch(listener_, EPOLLIN);
    if (o.publish) {
      broker_ = connectBroker(o);
      watch(broker_, EPOLLIN | EPOLLET);
    }
    packet_.reserve(1024);
    line_.reserve(1024);
  }

  void Run() {
    const auto start = Clock::now();
    auto nextReport = start + o_.reportEvery;
    std::vector<epoll_event> events(512);
    for (;;) {
      const auto now = Clock::now();
      pollDue(now);
      if (now >= nextReport) {
        std::fprintf(stderr, "floor: t=%.3fs terminals=%d rounds=%lld\n",
                     std::chrono::duration<double>(now - start).count(), terminals_,
                     static_cast<long long>(rounds_));
        nextReport += o_.reportEvery;
      }
      const timespec timeout = timeoutUntil(Clock::now(), nextReport);
      const int n =
          epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
      for (int i = 0; i < n; ++i) dispatch(events[i].data.fd);
    }
  }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    uint64_t burst = 0;
  };

  void watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  // Every queue is in time order: each of its entries is made the same span after now.
  timespec timeoutUntil(Clock::time_point now, Clock::time_point report) const {
    auto next = report;
    for (const auto* queue : {&first_, &repeat_, &bursts_})
      if (!queue->empty() && queue->front().at < next) next = queue->front().at;
    const auto ns =
        next <= now ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }

  void pollDue(Clock::time_point now) {
    // Bursts that got nothing more within the gap are complete answers now.
    while (!bursts_.empty() && bursts_.front().at <= now) {
      const Due due = bursts_.front();
      bursts_.pop_front();
      Terminal& t = terminals_by_fd_[due.fd];
      if (!t.open || t.burst != due.burst) continue;
      t.burst = 0;
      finish(t);
    }
    // Both queues are in due order; taking the earlier front each time keeps the polls
    // pushed onto repeat_ in due order too.
    for (;;) {
      const bool first = !first_.empty() && first_.front().at <= now &&
                         (repeat_.empty() || first_.front().at <= repeat_.front().at);
      const bool repeat = !first && !repeat_.empty() && repeat_.front().at <= now;
      if (!first && !repeat) break;
      auto& queue = first ? first_ : repeat_;
      const Due due = queue.front();
      queue.pop_front();
      if (!terminals_by_fd_[due.fd].open) continue;
      poll(due.fd);
      repeat_.push_back({(o_.fixedTimeline ? due.at : now) + o_.pollInterval, due.fd});
    }
  }

  void poll(int fd) {
    if (::send(fd, kPoll, sizeof kPoll, MSG_NOSIGNAL) != sizeof kPoll) return;
    Terminal& t = terminals_by_fd_[fd];
    if (!t.registered) {
      // The registration packet has waited in the socket since the terminal connected.
      char id[kFirstRead];
      const ssize_t n = ::read(fd, id, sizeof id);
      if (n > 0) {
        t.id.assign(id, static_cast<std::size_t>(n));
        t.registered = true;
      }
    }
  }

  void dispatch(int fd) {
    if (fd == listener_) return acceptAll();
    if (fd == broker_ && broker_ >= 0) return readAcks();
    answer(fd);
  }

  void acceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      if (static_cast<std::size_t>(fd) >= terminals_by_fd_.size())
        terminals_by_fd_.resize(static_cast<std::size_t>(fd) + 1024);
      terminals_by_fd_[fd] = Terminal{.open = true, .registered = false, .id = {}};
      ++terminals_;
      watch(fd, EPOLLIN | EPOLLET);
      first_.push_back({Clock::now() + o_.pollDelay, fd});
    }
  }

  void readAcks() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(broker_, buf, sizeof buf);
      if (n == 0) die("broker closed");
      if (n < static_cast<ssize_t>(sizeof buf)) return;  // drained (or EAGAIN)
    }
  }

  void answer(int fd) {
    Terminal& t = terminals_by_fd_[fd];
    if (!t.registered) return;  // the registration packet is read with the first poll
    if (t.burst) {
      // More of a burst within the gap: take it and wait again.
      const ssize_t more = ::read(fd, buf_, kMaxReceive - t.length);
      if (more > 0) t.length += static_cast<std::size_t>(more);
      if (more == 0) return close(fd);
      waitForMore(fd, t);
      return;
    }
    ssize_t n = ::read(fd, buf_, kFirstRead);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close(fd);
      return;
    }
    t.length = static_cast<std::size_t>(n);
    t.isAnswer = n >= 3 && buf_[0] == 0x02 && buf_[1] == 0x03 && buf_[2] == 0xA8;
    if (t.length < kFirstRead) return finish(t);
    const ssize_t more = ::read(fd, buf_ + kFirstRead, kMaxReceive - kFirstRead);
    if (more > 0) t.length += static_cast<std::size_t>(more);
    if (o_.burstGap.count() == 0 || t.length >= kMaxReceive) return finish(t);
    waitForMore(fd, t);
  }

  void waitForMore(int fd, Terminal& t) {
    t.burst = ++bursts_made_;
    bursts_.push_back({Clock::now() + o_.burstGap, fd, t.burst});
  }

  // The floor decodes nothing, so the bytes are not kept per terminal: only how many
  // came and whether they began as a status answer.
  void finish(Terminal& t) {
    if (t.length < kAnswerLength || !t.isAnswer) return;
    if (o_.publish) {
      publish(t.id);
    } else {
      ++rounds_;
    }
  }

  void publish(const std::string& id) {
    const std::size_t payload = kPayloadHead.size() + id.size() + kPayloadTail.size();
    packet_.assign(1, '\x32');  // PUBLISH, QoS 1
    appendVarint(packet_, 2 + o_.topic.size() + 2 + payload);
    appendString(packet_, o_.topic);
    packetId_ = static_cast<uint16_t>(packetId_ % 65535 + 1);
    packet_.push_back(static_cast<char>(packetId_ >> 8));
    packet_.push_back(static_cast<char>(packetId_ & 0xFF));
    packet_.append(kPayloadHead).append(id).append(kPayloadTail);
    writeAll(broker_, packet_.data(), packet_.size(), [this] { readAcks(); });

    line_.assign("payload:").append(kPayloadHead).append(id).append(kPayloadTail).push_back('\n');
    if (::write(STDOUT_FILENO, line_.data(), line_.size()) < 0) die("stdout");
    ++rounds_;
  }

  void close(int fd) {
    terminals_by_fd_[fd].open = false;
    --terminals_;
    ::close(fd);
  }

  Options o_;
  int epoll_ = -1, listener_ = -1, broker_ = -1;
  std::vector<Terminal> terminals_by_fd_;
  std::deque<Due> first_, repeat_, bursts_;
  uint64_t bursts_made_ = 0;
  int terminals_ = 0;
  int64_t rounds_ = 0;
  uint16_t packetId_ = 0;
  uint8_t buf_[kMaxReceive];
  std::string packet_, line_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o) || o.port <= 0) {
    std::fputs(
        "usage: poll-floor --port P [--broker HOST:PORT [--topic T] | --publish 0]\n"
        "                  [--poll-ms MS]\n"
        "                  [--poll-delay-ms MS] [--burst-gap-us US] [--fixed-timeline 1]\n"
        "                  [--report-ms MS]\n",
        stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Floor floor(o);
  floor.Run();
}
