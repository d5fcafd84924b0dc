/*
 * Runs one MQTT connection with coroutines on the socket's executor. Read and WaitClosed take
 * bytes from the socket under a deadline timer, and only Read passes them to the FrameReader.
 * Outgoing bytes collect in pending_, from which the single writer coroutine takes them in
 * batches; Send compares the running totals queued_ and written_ to learn when its own are out.
 * The state has no lock, and the two reading calls share buffer_, deadline_ and timedOut_, so only
 * one of them may be under way at a time.
 */
#include "tests/support/mqtt/peer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace ahu::testing {

using Tcp = asio::ip::tcp;

MqttPeer::MqttPeer(Tcp::socket socket)
    : socket_(std::move(socket)),
      deadline_(tcp::ContextExecutor(socket_.get_executor())),
      wake_(tcp::ContextExecutor(socket_.get_executor()), tcp::Timer::time_point::max()),
      progress_(tcp::ContextExecutor(socket_.get_executor()), tcp::Timer::time_point::max()) {
  asio::error_code ignored;
  // What the test sends goes out at once, not held back for the acknowledgement of what
  // went before (which the kernel may delay by 40 ms of real time).
  socket_.set_option(Tcp::no_delay(true), ignored);
}

MqttPeer::~MqttPeer() = default;

// Call once, after the peer is held by a shared_ptr, since shared_from_this needs an owner. The
// writer's own reference keeps the peer alive until the socket is closed or a write fails.
void MqttPeer::Start() {
  asio::co_spawn(socket_.get_executor(), runWriter(shared_from_this()), asio::detached);
}

asio::awaitable<std::shared_ptr<MqttPeer>> MqttPeer::Connect(asio::any_io_executor ex,
                                                             uint16_t port) {
  Tcp::socket socket(ex);
  asio::error_code ec;
  const Tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto op = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  if (ec) co_return nullptr;
  auto peer = std::make_shared<MqttPeer>(std::move(socket));
  peer->Start();
  co_return peer;
}

void MqttPeer::armDeadline(tcp::Clock::time_point deadline) {
  const uint64_t generation = ++generation_;
  deadline_.expires_at(deadline);
  // The weak pointer lets a peer go while its timer is pending. timedOut_ is set before the cancel
  // so that the aborted read can tell a timeout from another abort.
  deadline_.async_wait([weak = weak_from_this(), generation](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->generation_ != generation) return;
    self->timedOut_ = true;
    asio::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

tcp::Clock::time_point MqttPeer::DeadlineAfter(Duration timeout) {
  // Adding kForever to the current time would overflow, so the timeout is compared with the room
  // left and capped at the clock's maximum.
  const auto now = tcp::Clock::now();
  return timeout > tcp::Clock::time_point::max() - now ? tcp::Clock::time_point::max()
                                                       : now + timeout;
}

void MqttPeer::disarm() {
  // Cancelling cannot recall a handler that has already expired and is queued; the new generation
  // makes that one return without effect.
  ++generation_;
  deadline_.cancel();
}

void MqttPeer::ended() {
  if (ended_) return;
  ended_ = true;
  if (onEnd) onEnd();
}

asio::awaitable<std::optional<MqttFrame>> MqttPeer::Read(Duration timeout) {
  auto self = shared_from_this();
  // Fixed once, so a frame arriving in many small pieces does not extend the time allowed.
  const auto deadline = DeadlineAfter(timeout);
  timedOut_ = false;
  for (;;) {
    if (auto frame = reader_.Next()) {
      if (onFrame) onFrame(*frame);
      co_return frame;
    }
    // Checked only after the reader, so frames already buffered are still returned once the
    // connection has ended.
    if (ended_ || reader_.Malformed() || !socket_.is_open()) co_return std::nullopt;
    armDeadline(deadline);
    asio::error_code ec;
    auto op = socket_.async_read_some(asio::buffer(buffer_),
                                      asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    disarm();
    reader_.Feed(std::string_view(buffer_.data(), n));
    if (ec) {
      // A timeout does not end the connection: partial bytes stay in reader_ and a later Read can
      // go on. An abort without timedOut_, such as from Close, counts as the end.
      if (ec == asio::error::operation_aborted && timedOut_) co_return std::nullopt;
      // Frames that came before the end are still handed out.
      if (auto frame = reader_.Next()) {
        if (onFrame) onFrame(*frame);
        ended();
        co_return frame;
      }
      ended();
      co_return std::nullopt;
    }
  }
}

asio::awaitable<bool> MqttPeer::WaitClosed(Duration timeout) {
  auto self = shared_from_this();
  timedOut_ = false;
  armDeadline(DeadlineAfter(timeout));
  // timedOut_ is tested here as well because the deadline may expire just as a read completes with
  // data, leaving no read to cancel.
  while (!ended_ && !timedOut_ && socket_.is_open()) {
    asio::error_code ec;
    auto op = socket_.async_read_some(asio::buffer(buffer_),
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec && !(ec == asio::error::operation_aborted && timedOut_)) ended();
  }
  disarm();
  co_return ended_;
}

void MqttPeer::Queue(std::string bytes) {
  if (failed_ || !socket_.is_open()) return;
  queued_ += bytes.size();
  pending_ += bytes;
  // Has no effect while the writer is busy; it finds the new bytes in pending_ after its current
  // batch.
  wake_.cancel();
}

asio::awaitable<bool> MqttPeer::Send(std::string bytes) {
  auto self = shared_from_this();
  Queue(std::move(bytes));
  // The total includes everything queued earlier. With 10 bytes queued before and 5 of its own,
  // Send waits for written_ to reach 15.
  const uint64_t mark = queued_;
  // Each finished batch wakes all the senders, so each one checks its own mark again.
  while (written_ < mark && !failed_ && socket_.is_open()) {
    asio::error_code ec;
    auto op = progress_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
  co_return written_ >= mark;
}

asio::awaitable<void> MqttPeer::runWriter([[maybe_unused]] std::shared_ptr<MqttPeer> self) {
  std::string writing;
  while (!failed_ && socket_.is_open()) {
    if (pending_.empty()) {
      wake_.expires_at(tcp::Timer::time_point::max());
      asio::error_code ec;
      auto op = wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      continue;
    }
    writing.clear();
    // The batch must stay unchanged during the write, while Queue may append to pending_
    // meanwhile.
    writing.swap(pending_);
    asio::error_code ec;
    auto op = asio::async_write(socket_, asio::buffer(writing),
                                asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    // failed_ and written_ are updated before the senders are woken, since those decide by them. A
    // batch that fails partway adds nothing to written_.
    if (ec) failed_ = true;
    if (!ec) written_ += writing.size();
    progress_.cancel();
  }
  progress_.cancel();
}

void MqttPeer::Close() {
  asio::error_code ignored;
  socket_.shutdown(Tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // The writer and waiting senders have no operation of their own that closing would end when they
  // wait on timers. They wake here, find the socket closed and leave their loops.
  wake_.cancel();
  progress_.cancel();
  disarm();
}

}  // namespace ahu::testing
