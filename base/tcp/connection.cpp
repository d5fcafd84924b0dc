#include "base/tcp/connection.h"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/redirect_error.hpp>

#include "base/tcp/address.h"

namespace ahu::tcp {

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Reads are made only after the socket reported readability, and must never block
  // the io thread if that report was spurious.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

std::string Connection::RemoteAddress() const {
  asio::error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  if (ec) return {};
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return JoinHostPort(address.to_string(), peer.port());
}

asio::awaitable<std::error_code> Connection::waitReadable(
    std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(socket_.get_executor(), until);
  auto group = asio::experimental::make_parallel_group(
      [this](auto token) { return socket_.async_wait(asio::socket_base::wait_read, token); },
      [&timer](auto token) { return timer.async_wait(token); });
  auto [order, waitError, timerError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  if (order[0] == 1) co_return asio::error::timed_out;
  co_return waitError;
}

std::error_code Connection::readSome(std::vector<uint8_t>& out, std::size_t count) {
  const std::size_t had = out.size();
  out.resize(had + count);
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(out.data() + had, count), ec);
  out.resize(had + n);
  return ec;
}

asio::awaitable<Received> Connection::Receive(std::chrono::steady_clock::time_point deadline,
                                              ReceiveLimits limits) {
  Received result;
  // A readiness report without bytes (rare) sends us back to waiting.
  for (;;) {
    if (auto ec = co_await waitReadable(deadline)) {
      result.error = ec;
      co_return result;
    }
    const auto ec = readSome(result.bytes, limits.firstRead);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      result.error = ec;
      co_return result;
    }
    break;
  }
  if (result.bytes.size() < limits.firstRead) co_return result;

  // The first read was full: collect the rest of the burst, up to the bound. Each read
  // takes only what the socket holds, so the buffer never grows beyond the bytes read.
  while (result.bytes.size() < limits.maxReceive) {
    const std::size_t room = limits.maxReceive - result.bytes.size();
    asio::error_code ec;
    std::size_t queued = socket_.available(ec);
    if (!ec && queued == 0) {
      const auto until = std::chrono::steady_clock::now() + limits.burstGap;
      ec = co_await waitReadable(until);
      if (ec == asio::error::timed_out) break;  // the burst is over
      if (!ec) queued = socket_.available(ec);
      // Readable with nothing queued: the stream ended, and a read reports it.
      if (!ec && queued == 0) queued = 1;
    }
    if (!ec) ec = readSome(result.bytes, std::min(room, queued));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      result.error = ec;
      break;
    }
  }
  co_return result;
}

asio::awaitable<std::error_code> Connection::Send(std::span<const uint8_t> frame) {
  asio::error_code ec;
  if (frame.empty()) co_return ec;
  co_await asio::async_write(socket_, asio::buffer(frame.data(), frame.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void Connection::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace ahu::tcp
