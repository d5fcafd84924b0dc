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

// The read itself waits: with Asio's reactor that costs no system call beyond the read,
// where a readiness wait re-arms the descriptor (epoll_ctl) every time.
asio::awaitable<std::error_code> Connection::readUntil(std::vector<uint8_t>& out,
                                                       std::size_t count,
                                                       std::chrono::steady_clock::time_point until) {
  if (ended_) co_return readSome(out, count);
  const std::size_t had = out.size();
  out.resize(had + count);
  asio::steady_timer timer(socket_.get_executor(), until);
  auto group = asio::experimental::make_parallel_group(
      [&](auto token) { return socket_.async_read_some(asio::buffer(out.data() + had, count), token); },
      [&timer](auto token) { return timer.async_wait(token); });
  auto [order, readError, n, timerError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerError;
  out.resize(had + n);
  // Bytes that were read in the instant the timer won are kept all the same.
  if (order[0] == 1 && n == 0 && readError == asio::error::operation_aborted)
    co_return asio::error::timed_out;
  if (readError) ended_ = true;
  co_return readError;
}

std::error_code Connection::readSome(std::vector<uint8_t>& out, std::size_t count) {
  const std::size_t had = out.size();
  out.resize(had + count);
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(out.data() + had, count), ec);
  out.resize(had + n);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) ended_ = true;
  return ec;
}

asio::awaitable<Received> Connection::Receive(std::chrono::steady_clock::time_point deadline,
                                              ReceiveLimits limits) {
  Received result;
  result.bytes.reserve(limits.firstRead);
  result.error = co_await readUntil(result.bytes, limits.firstRead, deadline);
  if (result.error || result.bytes.size() < limits.firstRead) co_return result;

  // The first read was full: collect the rest of the burst, up to the bound. What the
  // socket holds already is taken at once; only a drained socket is waited on, for at
  // most the burst gap. Each read takes only what is there, so the bytes returned are
  // the same as with reads of any size.
  bool drained = false;
  while (result.bytes.size() < limits.maxReceive) {
    const std::size_t before = result.bytes.size();
    std::size_t asked = limits.maxReceive - before;
    std::error_code ec;
    if (!drained) {
      ec = readSome(result.bytes, asked);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        drained = true;
        continue;
      }
    } else {
      asked = std::min(asked, limits.firstRead);
      ec = co_await readUntil(result.bytes, asked,
                              std::chrono::steady_clock::now() + limits.burstGap);
      if (ec == asio::error::timed_out) break;  // the burst is over
    }
    if (ec) {
      result.error = ec;
      break;
    }
    // A read that did not fill its buffer took everything there was.
    drained = result.bytes.size() - before < asked;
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
