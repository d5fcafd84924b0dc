#include "base/tcp/proxy_reader.h"

#include <sys/socket.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "base/tcp/timer.h"

namespace ahu::tcp {
namespace {

// recv(2) without waiting, retried when a signal cut it short: the bytes, 0 at the end
// of the stream, -1 with errno otherwise.
ssize_t Recv(int fd, uint8_t* into, std::size_t size, int flags) {
  ssize_t n = 0;
  do {
    n = ::recv(fd, into, size, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::string Describe(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

asio::awaitable<ProxyRead> ReadProxyHeader(Connection& connection, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto& socket = connection.Socket();
  const int fd = socket.native_handle();
  // What was taken so far (all of it the header's), then what the socket holds beyond.
  std::array<uint8_t, kMaxProxyHeader> bytes;
  std::size_t taken = 0;
  Timer expiry(ContextExecutor(co_await asio::this_coro::executor), deadline);
  ProxyRead read;
  for (;;) {
    const ssize_t n = Recv(fd, bytes.data() + taken, bytes.size() - taken, MSG_PEEK);
    if (n == 0) {
      read.outcome = ProxyRead::Outcome::ended;
      read.error = "the connection ended before its PROXY header was whole";
      co_return read;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      read.outcome = ProxyRead::Outcome::failed;
      read.error = Describe(errno);
      co_return read;
    }
    if (n > 0) {
      const std::size_t seen = taken + static_cast<std::size_t>(n);
      const ProxyParse parsed = ParseProxyHeader({bytes.data(), seen});
      if (parsed.state == ProxyParse::State::invalid) {
        read.outcome = ProxyRead::Outcome::invalid;
        read.error = parsed.error;
        co_return read;
      }
      // All of what was seen is the header's while it is not whole; once it is, only
      // up to its end.
      const std::size_t end = parsed.state == ProxyParse::State::done ? parsed.header.size : seen;
      while (taken < end) {
        const ssize_t got = Recv(fd, bytes.data() + taken, end - taken, 0);
        if (got <= 0) break;  // cannot be: the bytes were there a moment ago
        taken += static_cast<std::size_t>(got);
      }
      if (taken < end) {
        read.outcome = ProxyRead::Outcome::failed;
        read.error = "the header's bytes could not be taken from the socket";
        co_return read;
      }
      if (parsed.state == ProxyParse::State::done) {
        read.outcome = ProxyRead::Outcome::ok;
        read.header = parsed.header;
        co_return read;
      }
      continue;  // more may be waiting already
    }
    // Nothing waits: until the socket is readable or the deadline passes.
    auto readable = socket.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
    auto expired = expiry.async_wait(kNoThrow);
    auto race = std::move(readable) || std::move(expired);
    const auto first = co_await std::move(race);
    if (first.index() == 1) {
      read.outcome = ProxyRead::Outcome::timedOut;
      read.error = "no PROXY header by the deadline";
      co_return read;
    }
    if (const auto [ec] = std::get<0>(first); ec) {
      read.outcome = ProxyRead::Outcome::failed;
      read.error = ec.message();
      co_return read;
    }
  }
}

}  // namespace ahu::tcp
