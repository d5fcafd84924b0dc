#include "tools/load-terminals/terminal.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "modbus/crc.h"

namespace loadterm {
namespace {

using asio::experimental::as_tuple;

constexpr std::size_t kPollLength = 8;
constexpr std::size_t kWriteHeader = 7;  // address, function, register, quantity, count

void appendCrc(std::vector<uint8_t>& frame, std::size_t from) {
  ahu::modbus::Crc crc;
  crc.PushBytes(std::span(frame.data() + from, frame.size() - from));
  frame.push_back(static_cast<uint8_t>(crc.Value() & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc.Value() >> 8));
}

std::vector<uint8_t> makeStatusAnswer() {
  std::vector<uint8_t> a{0x02, 0x03, 0xA8};
  a.resize(3 + 168, 0);
  auto setRegister = [&a](int r, uint16_t v) {
    a[3 + 2 * r] = static_cast<uint8_t>(v >> 8);
    a[4 + 2 * r] = static_cast<uint8_t>(v);
  };
  setRegister(0, 1);     // power on
  setRegister(1, 2);     // mode
  setRegister(4, 3);     // fan speed
  setRegister(14, 24);   // set temperature
  setRegister(27, 231);  // temperature
  setRegister(28, 45);   // humidity
  setRegister(36, 612);  // CO2
  appendCrc(a, 0);
  return a;
}

}  // namespace

void SpoilStatusCrcs(std::vector<uint8_t>& replies) {
  constexpr std::size_t kAnswer = 173, kEcho = 8;
  for (std::size_t at = 0; at < replies.size();) {
    const bool status = replies.size() - at >= kAnswer && replies[at] == 0x02 &&
                        replies[at + 1] == 0x03 && replies[at + 2] == 0xA8;
    if (status) replies[at + kAnswer - 1] ^= 0xFF;
    at += status ? kAnswer : kEcho;
  }
}

const std::vector<uint8_t>& StatusAnswer() {
  static const std::vector<uint8_t> answer = makeStatusAnswer();
  return answer;
}

Replies Answer(std::vector<uint8_t>& pending, int sequenceRegister, uint32_t sequence) {
  Replies out;
  std::size_t at = 0;
  while (pending.size() - at >= 2) {
    const uint8_t* p = pending.data() + at;
    const std::size_t left = pending.size() - at;
    if (p[0] == 0x02 && p[1] == 0x03) {
      if (left < kPollLength) break;
      const auto& answer = StatusAnswer();
      const std::size_t from = out.bytes.size();
      out.bytes.insert(out.bytes.end(), answer.begin(), answer.end());
      ++out.answers;
      if (sequenceRegister >= 0) {
        // This answer's number in the register, and the CRC made anew.
        const auto number = static_cast<uint16_t>(sequence + static_cast<uint32_t>(out.answers));
        out.bytes[from + 3 + 2 * static_cast<std::size_t>(sequenceRegister)] =
            static_cast<uint8_t>(number >> 8);
        out.bytes[from + 4 + 2 * static_cast<std::size_t>(sequenceRegister)] =
            static_cast<uint8_t>(number);
        out.bytes.resize(out.bytes.size() - 2);
        appendCrc(out.bytes, from);
      }
      at += kPollLength;
    } else if (p[0] == 0x02 && p[1] == 0x10) {
      if (left < kWriteHeader) break;
      const std::size_t length = kWriteHeader + p[6] + 2;
      if (left < length) break;
      // The unit's answer to a write: address, function, register, quantity, CRC.
      const std::size_t from = out.bytes.size();
      out.bytes.insert(out.bytes.end(), p, p + 6);
      appendCrc(out.bytes, from);
      ++out.echoes;
      at += length;
    } else {
      ++at;  // not a request we know: look for the next one
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

namespace {

// Records when a terminal's status polls arrive. Lateness is taken from the kernel's
// receive timestamps where the socket gives them, so that this process's own delays in
// reading (it serves thousands of terminals on one thread) are not counted against the
// gateway; the loopback delivers within the gateway's write.
class PollClock {
 public:
  PollClock(Behaviour b, Stats& stats) : interval_(b.pollInterval), stats_(stats) {}
  void Connected() { connected_ = Clock::now(); }
  void PollArrived(std::optional<std::chrono::nanoseconds> kernelTime) {
    const auto now = Clock::now();
    // The kernel stamps with the wall clock; so does the fallback, to compare alike.
    const auto at = kernelTime ? *kernelTime : std::chrono::system_clock::now().time_since_epoch();
    if (last_) {
      stats_.lateness.Add(micros(at - *last_ - interval_));
    } else {
      stats_.firstPoll.Add(micros(now - connected_));
    }
    last_ = at;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static int64_t micros(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
  std::chrono::nanoseconds interval_;
  Stats& stats_;
  Clock::time_point connected_;
  std::optional<std::chrono::nanoseconds> last_;
};

struct Read {
  std::error_code error;
  std::size_t bytes = 0;
  std::optional<std::chrono::nanoseconds> kernelTime;  // when the bytes reached the socket
};

// Waits for bytes and reads them with their receive timestamp (SO_TIMESTAMPNS).
asio::awaitable<Read> readStamped(asio::ip::tcp::socket& socket, std::span<uint8_t> into) {
  for (;;) {
    auto readable = socket.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
    auto [waitError] = co_await std::move(readable);
    if (waitError) co_return Read{waitError, 0, std::nullopt};
    iovec iov{into.data(), into.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) co_return Read{std::error_code(errno, std::system_category()), 0, std::nullopt};
    if (n == 0) co_return Read{asio::error::eof, 0, std::nullopt};
    Read r{{}, static_cast<std::size_t>(n), std::nullopt};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        r.kernelTime = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    co_return r;
  }
}

}  // namespace

namespace {

// One connection: registers, then answers until the connection ends. False when it could
// not be made. `again`: the terminal has been connected before.
asio::awaitable<bool> runConnection(asio::ip::tcp::endpoint gateway, asio::ip::address source,
                                    int id, bool again, Behaviour behaviour, Stats& stats,
                                    uint32_t& answered) {
  const auto answerDelay = behaviour.answerDelay;
  PollClock polls(behaviour, stats);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(gateway.protocol(), ec);
  if (!ec && !source.is_unspecified()) {
    // Let connect pick the port: a port chosen at bind time must be free for every
    // destination, and the ports run out long before the connections do.
    asio::error_code ignored;
    socket.set_option(
        asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>(true), ignored);
    socket.bind({source, 0}, ec);
  }
  if (!ec) {
    auto connected = socket.async_connect(gateway, as_tuple(asio::use_awaitable));
    auto [connectError] = co_await std::move(connected);
    ec = connectError;
  }
  if (ec) {
    ++stats.connectFailures;
    co_return false;
  }
  ++stats.held;
  if (again) ++stats.reconnects;
  polls.Connected();
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

  const std::string packet = fmt::format("T{:06d}", id);
  auto packetWritten =
      asio::async_write(socket, asio::buffer(packet), as_tuple(asio::use_awaitable));
  auto [writeError, written] = co_await std::move(packetWritten);
  std::vector<uint8_t> pending;
  std::array<uint8_t, 64> buffer;
  while (!writeError) {
    auto nextRead = readStamped(socket, buffer);
    const Read got = co_await std::move(nextRead);
    if (got.error) break;
    pending.insert(pending.end(), buffer.begin(),
                   buffer.begin() + static_cast<std::ptrdiff_t>(got.bytes));
    Replies replies = Answer(pending, behaviour.sequenceRegister, answered);
    if (replies.answers > 0) polls.PollArrived(got.kernelTime);
    if (behaviour.silent) {
      stats.ignored += replies.answers + replies.echoes;
      continue;
    }
    if (replies.bytes.empty()) continue;
    if (behaviour.badCrc) SpoilStatusCrcs(replies.bytes);
    if (answerDelay.count() > 0) {
      asio::steady_timer delay(socket.get_executor(), answerDelay);
      auto delayOver = delay.async_wait(as_tuple(asio::use_awaitable));
      co_await std::move(delayOver);
    }
    auto repliesWritten =
        asio::async_write(socket, asio::buffer(replies.bytes), as_tuple(asio::use_awaitable));
    auto [e, sent] = co_await std::move(repliesWritten);
    writeError = e;
    stats.answers += replies.answers;
    stats.echoes += replies.echoes;
    // An answer whose write failed was not given: its number goes to the next one.
    if (!e) answered += static_cast<uint32_t>(replies.answers);
    if (replies.echoes > 0) {
      // When a command reached this unit, for benchmarks that sent it.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("echo: %s %lld\n", packet.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    }
  }
  --stats.held;
  ++stats.closed;
  co_return true;
}

}  // namespace

asio::awaitable<void> RunTerminal(asio::ip::tcp::endpoint gateway, asio::ip::address source, int id,
                                  Behaviour behaviour, Stats& stats, uint32_t& answered) {
  bool connectedBefore = false;
  for (;;) {
    auto connectionEnded =
        runConnection(gateway, source, id, connectedBefore, behaviour, stats, answered);
    const bool connected = co_await std::move(connectionEnded);
    connectedBefore = connectedBefore || connected;
    if (behaviour.reconnect.count() <= 0) co_return;
    asio::steady_timer wait(co_await asio::this_coro::executor, behaviour.reconnect);
    auto reconnectDue = wait.async_wait(as_tuple(asio::use_awaitable));
    co_await std::move(reconnectDue);
  }
}

}  // namespace loadterm
