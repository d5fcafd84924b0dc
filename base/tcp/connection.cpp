#include "base/tcp/connection.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/tcp/address.h"
#include "base/tcp/timer.h"

namespace ahu::tcp {

struct Connection::State {
  explicit State(asio::ip::tcp::socket s)
      : socket(std::move(s)), deadline(ContextExecutor(socket.get_executor())) {}

  asio::ip::tcp::socket socket;
  // One timer for every read and write of the connection: cheaper than racing a fresh
  // timer against each. Its handler cancels the operation when the deadline passes.
  Timer deadline;
  uint64_t op = 0;        // numbers the operations, so that a late handler knows it is late
  bool timedOut = false;  // the deadline cancelled the current operation
  // The stream has ended (end of stream or an error): the reactor reports that once, so
  // later reads ask the socket directly.
  bool ended = false;
};

Connection::Connection(asio::ip::tcp::socket socket)
    : s_(std::make_shared<State>(std::move(socket))) {
  // Reads that find nothing must never block the io thread.
  asio::error_code ignored;
  s_->socket.non_blocking(true, ignored);
}

Connection::~Connection() = default;

asio::ip::tcp::socket& Connection::Socket() { return s_->socket; }

bool Connection::IsOpen() const { return s_ && s_->socket.is_open(); }

std::string Connection::RemoteAddress() const {
  asio::error_code ec;
  const auto peer = s_->socket.remote_endpoint(ec);
  if (ec) return {};
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return JoinHostPort(address.to_string(), peer.port());
}

// The read itself waits: with Asio's reactor that costs no system call beyond the read,
// where a readiness wait re-arms the descriptor (epoll_ctl) every time.
asio::awaitable<std::error_code> Connection::readUntil(std::vector<uint8_t>& out, std::size_t count,
                                                       Clock::time_point until) {
  State& s = *s_;
  if (s.ended) co_return readSome(out, count);
  const std::size_t had = out.size();
  out.resize(had + count);

  armDeadline(until);
  auto [readError, n] = co_await s.socket.async_read_some(
      asio::buffer(out.data() + had, count), asio::experimental::as_tuple(asio::use_awaitable));
  const bool timedOut = disarm();
  out.resize(had + n);
  // Bytes read in the instant the deadline passed are kept all the same.
  if (readError == asio::error::operation_aborted && timedOut && n == 0)
    co_return asio::error::timed_out;
  if (readError) s.ended = true;
  co_return readError;
}

void Connection::armDeadline(Clock::time_point until) {
  State& s = *s_;
  const uint64_t op = ++s.op;
  s.timedOut = false;
  s.deadline.expires_at(until);
  s.deadline.async_wait([state = std::weak_ptr<State>(s_), op](const asio::error_code& ec) {
    if (ec) return;
    auto live = state.lock();
    if (!live || live->op != op) return;  // that operation is over
    live->timedOut = true;
    asio::error_code ignored;
    live->socket.cancel(ignored);
  });
}

bool Connection::disarm() {
  State& s = *s_;
  ++s.op;
  if (!s.timedOut) s.deadline.cancel();
  return s.timedOut;
}

std::error_code Connection::readSome(std::vector<uint8_t>& out, std::size_t count) {
  // Read into a scratch buffer and append only what came: growing `out` by `count`
  // first would allocate and clear up to 4 KB for the 45 bytes a status answer has left.
  thread_local std::array<uint8_t, 4096> scratch;
  asio::error_code ec;
  const std::size_t n =
      s_->socket.read_some(asio::buffer(scratch.data(), std::min(count, scratch.size())), ec);
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) s_->ended = true;
  return ec;
}

asio::awaitable<Received> Connection::Receive(Clock::time_point deadline, ReceiveLimits limits) {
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
      ec = co_await readUntil(result.bytes, asked, Clock::now() + limits.burstGap);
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

asio::awaitable<std::error_code> Connection::Send(std::span<const uint8_t> frame,
                                                  Clock::time_point deadline) {
  asio::error_code ec;
  if (frame.empty()) co_return ec;
  // Try at once; only what the socket did not take is waited for. A peer that reads
  // nothing fills the socket's buffers, and then only the deadline ends the wait.
  std::size_t sent = s_->socket.write_some(asio::buffer(frame.data(), frame.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || sent == frame.size()) co_return ec;
  const bool bounded = deadline != Clock::time_point::max();
  if (bounded) armDeadline(deadline);
  co_await asio::async_write(s_->socket, asio::buffer(frame.data() + sent, frame.size() - sent),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (bounded && disarm() && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  co_return ec;
}

void Connection::Close() {
  if (!s_) return;
  asio::error_code ignored;
  s_->socket.close(ignored);
  s_->deadline.cancel();
}

}  // namespace ahu::tcp
