#include "tools/load-terminals/terminal.h"

#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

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

const std::vector<uint8_t>& StatusAnswer() {
  static const std::vector<uint8_t> answer = makeStatusAnswer();
  return answer;
}

Replies Answer(std::vector<uint8_t>& pending) {
  Replies out;
  std::size_t at = 0;
  while (pending.size() - at >= 2) {
    const uint8_t* p = pending.data() + at;
    const std::size_t left = pending.size() - at;
    if (p[0] == 0x02 && p[1] == 0x03) {
      if (left < kPollLength) break;
      const auto& answer = StatusAnswer();
      out.bytes.insert(out.bytes.end(), answer.begin(), answer.end());
      ++out.answers;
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

// Records when a terminal's status polls arrive.
class PollClock {
 public:
  PollClock(Behaviour b, Stats& stats) : interval_(b.pollInterval), stats_(stats) {}
  void Connected() { connected_ = Clock::now(); }
  void PollArrived() {
    const auto now = Clock::now();
    if (last_) {
      stats_.lateness.Add(micros(now - *last_ - interval_));
    } else {
      stats_.firstPoll.Add(micros(now - connected_));
    }
    last_ = now;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static int64_t micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
  Clock::duration interval_;
  Stats& stats_;
  Clock::time_point connected_;
  std::optional<Clock::time_point> last_;
};

}  // namespace

asio::awaitable<void> RunTerminal(asio::ip::tcp::endpoint gateway, asio::ip::address source,
                                  int id, Behaviour behaviour, Stats& stats) {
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
    auto [connectError] = co_await socket.async_connect(gateway, as_tuple(asio::use_awaitable));
    ec = connectError;
  }
  if (ec) {
    ++stats.connectFailures;
    co_return;
  }
  ++stats.held;
  polls.Connected();

  const std::string packet = fmt::format("T{:06d}", id);
  auto [writeError, written] =
      co_await asio::async_write(socket, asio::buffer(packet), as_tuple(asio::use_awaitable));
  std::vector<uint8_t> pending;
  std::array<uint8_t, 64> buffer;
  while (!writeError) {
    auto [readError, n] =
        co_await socket.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
    if (readError) break;
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    Replies replies = Answer(pending);
    if (replies.answers > 0) polls.PollArrived();
    if (replies.bytes.empty()) continue;
    if (answerDelay.count() > 0) {
      asio::steady_timer delay(socket.get_executor(), answerDelay);
      co_await delay.async_wait(as_tuple(asio::use_awaitable));
    }
    auto [e, sent] = co_await asio::async_write(socket, asio::buffer(replies.bytes),
                                                as_tuple(asio::use_awaitable));
    writeError = e;
    stats.answers += replies.answers;
    stats.echoes += replies.echoes;
    if (replies.echoes > 0) {
      // When a command reached this unit, for benchmarks that sent it.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("echo: %s %lld\n", packet.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    }
  }
  --stats.held;
  ++stats.closed;
}

}  // namespace loadterm
