/*
 * Runs an MQTT broker on a thread of its own, which takes one connection at a time and stays with
 * it until the session ends. A session reads a CONNECT, answers it with the scripted code, then
 * passes further packets to handle, which records them under mu_ for the test to copy out. Send
 * writes to the same socket from the test's thread, so writeMu_ keeps packets whole on the wire.
 * Where both locks are held, writeMu_ is taken first.
 */
#include "fake_broker.h"

#include <fmt/format.h>
#include <sys/socket.h>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

// MQTT's length-prefixed string, starting at `at` (which moves past it).
std::optional<std::string> takeString(const std::string& body, size_t& at) {
  if (at + 2 > body.size()) return std::nullopt;
  // High byte first, and through uint8_t because char may be signed: bytes 0x01 0x2c give 300.
  const size_t n = (static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]);
  if (at + 2 + n > body.size()) return std::nullopt;
  std::string s = body.substr(at + 2, n);
  at += 2 + n;
  return s;
}

void putString(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out += s;
}

std::optional<FakeBroker::Connect> parseConnect(const std::string& body) {
  FakeBroker::Connect c;
  size_t at = 0;
  auto protocol = takeString(body, at);
  // Four fixed bytes follow the protocol name: level, flags and a two-byte keep-alive.
  if (!protocol || at + 4 > body.size()) return std::nullopt;
  c.protocol = *protocol;
  c.level = static_cast<uint8_t>(body[at]);
  c.flags = static_cast<uint8_t>(body[at + 1]);
  c.keepAlive = static_cast<uint16_t>((static_cast<uint8_t>(body[at + 2]) << 8) |
                                      static_cast<uint8_t>(body[at + 3]));
  at += 4;
  auto id = takeString(body, at);
  if (!id) return std::nullopt;
  c.clientId = *id;
  if (c.flags & 0x04) {  // will topic and message
    // The will is not kept, but it has to be read past, or its topic would be taken for the
    // username.
    if (!takeString(body, at) || !takeString(body, at)) return std::nullopt;
  }
  // A field whose flag is clear stays nullopt, which a test can tell from an empty string.
  if (c.flags & 0x80) c.username = takeString(body, at);
  if (c.flags & 0x40) c.password = takeString(body, at);
  return c;
}

// Fixed header and body of one packet; false at the end of the stream.
bool readPacket(int fd, uint8_t& first, std::string& body) {
  if (!ReadExact(fd, &first, 1)) return false;
  size_t length = 0;
  // The length comes in at most four bytes, low seven bits first, the high bit announcing another:
  // 0xc1 0x02 is 65 + 2 * 128 = 321.
  for (int shift = 0; shift < 28; shift += 7) {
    uint8_t b;
    if (!ReadExact(fd, &b, 1)) return false;
    length |= static_cast<size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  body.assign(length, '\0');
  return length == 0 || ReadExact(fd, body.data(), length);
}

}  // namespace

FakeBroker::FakeBroker(bool ipv6)
    : ipv6_(ipv6), listener_(ipv6), connack_([](int) { return uint8_t{0}; }) {
  thread_ = std::thread([this] { serve(); });
}

FakeBroker::~FakeBroker() {
  // Set before the connection is dropped, so that serve leaves its loop once the session returns
  // instead of accepting again.
  stop_ = true;
  DropConnection();
  thread_.join();
}

std::string FakeBroker::Address() const {
  return ipv6_ ? fmt::format("[::1]:{}", listener_.port())
               : fmt::format("127.0.0.1:{}", listener_.port());
}

void FakeBroker::SetConnack(std::function<uint8_t(int)> code) {
  std::lock_guard lock(mu_);
  connack_ = std::move(code);
}

// The body is topic, packet id if qos is above 0, then payload. True means the packet was written,
// not that the client acknowledged it.
bool FakeBroker::Send(const std::string& topic, const std::string& payload, int qos) {
  std::string body;
  putString(body, topic);
  {
    std::lock_guard lock(mu_);
    if (qos > 0) {
      const uint16_t id = nextId_++;
      body.push_back(static_cast<char>(id >> 8));
      body.push_back(static_cast<char>(id & 0xff));
    }
  }
  body += payload;
  // Under the write lock the session cannot close the socket underneath us.
  std::lock_guard write(writeMu_);
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  return fd >= 0 && WriteAll(fd, frame(static_cast<uint8_t>(0x30 | (qos << 1)), body));
}

void FakeBroker::SetDropAfterConnack(std::function<bool(int)> drop) {
  std::lock_guard lock(mu_);
  dropAfterConnack_ = std::move(drop);
}

void FakeBroker::DropConnection() {
  std::lock_guard lock(mu_);
  // Shutdown leaves the descriptor open, so its number cannot be reused while the session still
  // reads from it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // the session's reader sees the end and closes
}

std::vector<FakeBroker::Connect> FakeBroker::Connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}
std::vector<FakeBroker::Publish> FakeBroker::Publishes() const {
  std::lock_guard lock(mu_);
  return publishes_;
}
int FakeBroker::Disconnects() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}
int FakeBroker::Subscribes() const {
  std::lock_guard lock(mu_);
  return subscribes_;
}
bool FakeBroker::SessionUp() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void FakeBroker::serve() {
  while (!stop_) {
    int fd = listener_.Accept(20ms);
    if (fd >= 0) session(fd);
  }
}

void FakeBroker::session(int fd) {
  uint8_t first;
  std::string body;
  std::optional<Connect> connect;
  if (!readPacket(fd, first, body) || (first >> 4) != 1 || !(connect = parseConnect(body))) {
    CloseSocket(fd);
    return;
  }
  uint8_t code;
  bool drop = false;
  {
    std::lock_guard lock(mu_);
    // Taken before the push, so the first CONNECT is number 0. Both callbacks run with mu_ held
    // and must not call this broker's locking methods.
    const int n = static_cast<int>(connects_.size());
    code = connack_(n);
    drop = dropAfterConnack_ && dropAfterConnack_(n);
    connects_.push_back(*connect);
  }
  writePacket(fd, 0x20, std::string{'\0', static_cast<char>(code)});
  // A refused or dropped client never reaches fd_, so SessionUp does not turn true for it.
  if (code != 0 || drop) {
    CloseSocket(fd);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Published only after the CONNACK is written, so Send cannot get a message in ahead of it.
    fd_ = fd;
  }
  while (readPacket(fd, first, body) && handle(fd, first >> 4, first & 0x0f, body)) {
  }
  // With both locks held, neither Send nor DropConnection can be using the descriptor as it
  // closes.
  std::lock_guard write(writeMu_);
  std::lock_guard lock(mu_);
  fd_ = -1;
  CloseSocket(fd);
}

// One packet from the client; false ends the session.
bool FakeBroker::handle(int fd, uint8_t type, uint8_t flags, const std::string& body) {
  switch (type) {
    case 3: {  // PUBLISH
      size_t at = 0;
      auto topic = takeString(body, at);
      const int qos = (flags >> 1) & 3;
      if (!topic || (qos > 0 && at + 2 > body.size())) return false;
      std::string id = qos > 0 ? body.substr(at, 2) : std::string();
      at += id.size();
      {
        // Released before the PUBACK is written: taking writeMu_ under mu_ would reverse the order
        // used by Send and could deadlock.
        std::lock_guard lock(mu_);
        publishes_.push_back({*topic, body.substr(at), qos, (flags & 1) != 0});
      }
      return qos == 0 || writePacket(fd, 0x40, id);
    }
    case 8: {  // SUBSCRIBE: the gateway never should
      std::lock_guard lock(mu_);
      ++subscribes_;
      return true;
    }
    case 12:  // PINGREQ
      return writePacket(fd, 0xd0, {});
    case 14: {  // DISCONNECT
      std::lock_guard lock(mu_);
      ++disconnects_;
      return false;
    }
    default:  // PUBACK of our deliveries and the rest: nothing to answer
      return true;
  }
}

bool FakeBroker::writePacket(int fd, uint8_t first, const std::string& body) {
  std::lock_guard lock(writeMu_);
  return WriteAll(fd, frame(first, body));
}

std::string FakeBroker::frame(uint8_t first, const std::string& body) {
  std::string packet(1, static_cast<char>(first));
  size_t n = body.size();
  // The body runs at least once, so an empty packet still carries its zero length byte.
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    packet.push_back(static_cast<char>(n ? b | 0x80 : b));
  } while (n);
  packet += body;
  return packet;
}

// The condition is tested before the clock, so it is checked at least once even with a zero limit.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace cloudtest
