#include "base/mqtt/connection.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/mqtt/spawn.h"

namespace ahu::mqtt {
namespace {

using Clock = tcp::Clock;

// A write buffer that grew for a burst is given back rather than kept for good.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

std::string DecodeErrorText(codec::DecodeStatus status, std::size_t limit) {
  if (status == codec::DecodeStatus::TooLarge) {
    return fmt::format("packet from the broker larger than {} bytes", limit);
  }
  return "malformed packet from the broker";
}

}  // namespace

Connection::Connection(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport,
                       const Timings& timings, std::size_t maxIncoming)
    : ex_(ex),
      transport_(std::move(transport)),
      timings_(timings),
      decoder_(maxIncoming),
      readBuffer_{},
      keepAlive_(timings.keepAlive, timings.pingLimit, Clock::now()),
      wake_(tcp::ContextExecutor(ex), tcp::Timer::time_point::max()),
      keepAliveTimer_(tcp::ContextExecutor(ex)),
      deadline_(tcp::ContextExecutor(ex)),
      maxIncoming_(maxIncoming) {}

void Connection::StartDeadline(Duration after, std::string error) {
  const uint64_t generation = ++deadlineGeneration_;
  deadline_.expires_after(after);
  // The handler may already be queued when the deadline is stopped: the generation tells
  // a stale expiry from the current one.
  deadline_.async_wait([weak = weak_from_this(), generation,
                        error = std::move(error)](const asio::error_code& ec) mutable {
    auto self = weak.lock();
    if (ec || !self || self->deadlineGeneration_ != generation) return;
    self->Fail(std::move(error));
  });
}

void Connection::StopDeadline() {
  ++deadlineGeneration_;
  deadline_.cancel();
}

bool Connection::ReadHere(const codec::Packet& packet) {
  if (std::holds_alternative<codec::Pingresp>(packet)) {
    keepAlive_.PingAnswered();
    return true;
  }
  if (const auto* rel = std::get_if<codec::Pubrel>(&packet)) {
    // Last step of an incoming QoS 2 delivery; the message went to the handler already.
    const uint16_t id = rel->packetId;
    Append([id](std::string& out) { codec::AppendAck(out, codec::PacketType::Pubcomp, id); });
    return true;
  }
  return false;
}

asio::awaitable<bool> Connection::ReadPacket(codec::Packet& packet) {
  for (;;) {
    if (failed_) co_return false;
    const codec::DecodeStatus status = decoder_.Next(packet);
    if (status == codec::DecodeStatus::Ready) {
      keepAlive_.PacketReceived(Clock::now());
      // Before Start only CONNACK is expected: whatever comes instead goes to the caller.
      if (!started_ || !ReadHere(packet)) co_return true;
      continue;
    }
    if (status != codec::DecodeStatus::NeedMore) {
      Fail(DecodeErrorText(status, maxIncoming_));
      co_return false;
    }
    asio::error_code ec;
    auto readOp = transport_->ReadSome(asio::buffer(readBuffer_), ec);
    const std::size_t n = co_await std::move(readOp);
    if (failed_) co_return false;
    if (ec) {
      Fail(ec == asio::error::eof ? "connection closed by the broker"
                                  : fmt::format("read: {}", ec.message()));
      co_return false;
    }
    decoder_.Feed(std::string_view(readBuffer_.data(), n));
  }
}

void Connection::Start() {
  if (started_ || failed_) return;
  started_ = true;
  const auto now = Clock::now();
  keepAlive_.PacketSent(now);  // CONNECT went out just now, CONNACK came in
  keepAlive_.PacketReceived(now);
  Spawn(ex_, runWriter(shared_from_this()));
  Spawn(ex_, runKeepAlive(shared_from_this()));
}

// With no write under way, what was just appended is written here and now, as much as
// the socket takes without waiting (all of it, usually): a publication then costs its
// write and nothing else, no turn of the loop for the writer. What the socket does not
// take, and everything appended while a write is under way, the writer takes.
void Connection::WakeWriter() {
  if (!writerIdle_) return;
  asio::error_code ec;
  const std::size_t n = transport_->TryWrite(asio::buffer(pending_), ec);
  if (ec) {
    Fail(fmt::format("write: {}", ec.message()));
    return;
  }
  if (n > 0) {
    taken_ += n;
    written_ += n;
    pending_.erase(0, n);
    keepAlive_.PacketSent(Clock::now());
    NotifyProgress();
  }
  if (!pending_.empty()) wake_.cancel();
}

void Connection::NotifyProgress() {
  if (progressWaiter_) progressWaiter_->cancel();
}

asio::awaitable<void> Connection::runWriter([[maybe_unused]] std::shared_ptr<Connection> self) {
  while (!failed_) {
    if (pending_.empty()) {
      writerIdle_ = true;
      asio::error_code ec;
      auto waitOp = wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waitOp);
      writerIdle_ = false;
      continue;
    }
    writing_.swap(pending_);
    taken_ += writing_.size();
    NotifyProgress();

    // What the socket takes at once (all of it, usually) is written here; only the rest
    // waits for room, as an operation whose completion comes through the loop.
    asio::error_code ec;
    const std::size_t atOnce = transport_->TryWrite(asio::buffer(writing_), ec);
    if (!ec && atOnce < writing_.size()) {
      auto writeOp = transport_->Write(asio::buffer(writing_) + atOnce, ec);
      co_await std::move(writeOp);
    }
    if (failed_) break;
    if (ec) {
      Fail(fmt::format("write: {}", ec.message()));
      break;
    }
    written_ += writing_.size();
    keepAlive_.PacketSent(Clock::now());
    writing_.clear();
    if (writing_.capacity() > kKeptBufferCapacity) std::string().swap(writing_);
    NotifyProgress();
  }
}

asio::awaitable<void> Connection::runKeepAlive([[maybe_unused]] std::shared_ptr<Connection> self) {
  while (!failed_) {
    keepAliveTimer_.expires_after(timings_.keepAliveCheck);
    asio::error_code ec;
    auto waitOp = keepAliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waitOp);
    if (failed_) break;

    const auto now = Clock::now();
    switch (keepAlive_.Check(now)) {
      case KeepAlive::Action::None:
        break;
      case KeepAlive::Action::SendPing:
        keepAlive_.PingSent(now);
        Append(codec::AppendPingreq);
        break;
      case KeepAlive::Action::Lost:
        Fail(fmt::format("no PINGRESP within {} ms", timings_.pingLimit.count()));
        break;
    }
  }
}

asio::awaitable<bool> Connection::waitProgress(const uint64_t& counter, uint64_t mark,
                                               Duration timeout) {
  tcp::Timer timer(tcp::ContextExecutor(ex_));
  timer.expires_after(timeout);
  const auto deadline = timer.expiry();
  progressWaiter_ = &timer;
  while (counter < mark && !failed_ && Clock::now() < deadline) {
    // The writer cancels this wait whenever it makes progress; the timer's own expiry
    // ends the wait for good.
    asio::error_code ec;
    auto waitOp = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waitOp);
    if (!ec) break;
  }
  progressWaiter_ = nullptr;
  co_return counter >= mark;
}

asio::awaitable<bool> Connection::WaitTaken(uint64_t mark, Duration timeout) {
  auto op = waitProgress(taken_, mark, timeout);
  co_return co_await std::move(op);
}

asio::awaitable<bool> Connection::WaitWritten(uint64_t mark, Duration timeout) {
  auto op = waitProgress(written_, mark, timeout);
  co_return co_await std::move(op);
}

void Connection::Fail(std::string error) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(error);
  StopDeadline();
  transport_->Close();
  keepAliveTimer_.cancel();
  wake_.cancel();
  NotifyProgress();
  lost_.Fire();
}

}  // namespace ahu::mqtt
