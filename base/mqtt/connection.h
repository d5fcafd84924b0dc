#pragma once
// One network connection to the broker, from opening to loss: the transport, the framing
// of what arrives, the one write queue, the keep-alive and a deadline for the steps of
// connecting. Internal to the client, which owns the session across connections.
//
// Writing: every packet is appended to one pending buffer. With no write under way, it
// is written at once, as far as the socket takes it; otherwise (and for the rest) a
// single writer task swaps the buffer out and writes it whole, so there is never more
// than one write on the socket, and packets queued while a write is under way go out
// together in the next one.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/event.h"
#include "base/mqtt/codec.h"
#include "base/mqtt/keep_alive.h"
#include "base/mqtt/timings.h"
#include "base/mqtt/transport.h"
#include "base/tcp/timer.h"

namespace ahu::mqtt {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Duration = std::chrono::milliseconds;

  Connection(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport,
             const Timings& timings, std::size_t maxIncoming);

  Transport& transport() { return *transport_; }

  // A deadline for the step under way: when it passes, the connection fails with
  // `error`. Starting a new one or calling StopDeadline ends the previous one.
  void StartDeadline(Duration after, std::string error);
  void StopDeadline();

  // Reads until a packet arrives; false once the connection has failed. Once started,
  // PINGRESP and PUBREL are dealt with here and not returned.
  asio::awaitable<bool> ReadPacket(codec::Packet& packet);

  // Starts the writer and the keep-alive, once CONNACK has accepted the connection.
  void Start();
  bool Started() const { return started_; }

  // Appends whatever `encode(buffer)` appends to the pending writes. Returns the count of
  // bytes queued so far, the mark to wait for with WaitTaken / WaitWritten.
  template <class Encode>
  uint64_t Append(Encode&& encode) {
    if (failed_) return queued_;
    const std::size_t before = pending_.size();
    encode(pending_);
    queued_ += pending_.size() - before;
    WakeWriter();
    return queued_;
  }
  uint64_t Queue(std::string_view packet) {
    return Append([packet](std::string& out) { out.append(packet); });
  }

  // Wait, at most `timeout`, until the writer has taken (or written) everything up to
  // `mark`; true when it has.
  asio::awaitable<bool> WaitTaken(uint64_t mark, Duration timeout);
  asio::awaitable<bool> WaitWritten(uint64_t mark, Duration timeout);

  // Ends the connection with `error`; the first call wins, later ones do nothing.
  void Fail(std::string error);
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }
  async::OneShotEvent& Lost() { return lost_; }

 private:
  asio::awaitable<void> runWriter(std::shared_ptr<Connection> self);
  asio::awaitable<void> runKeepAlive(std::shared_ptr<Connection> self);
  asio::awaitable<bool> waitProgress(const uint64_t& counter, uint64_t mark, Duration timeout);
  void WakeWriter();
  void NotifyProgress();
  bool ReadHere(const codec::Packet& packet);

  asio::any_io_executor ex_;
  std::unique_ptr<Transport> transport_;
  Timings timings_;
  codec::Decoder decoder_;
  std::array<char, 4096> readBuffer_;
  KeepAlive keepAlive_;

  std::string pending_;  // queued, not yet taken by the writer
  std::string writing_;  // being written
  uint64_t queued_ = 0, taken_ = 0, written_ = 0;
  tcp::Timer wake_;  // the idle writer waits here; cancel() wakes it
  bool writerIdle_ = false;
  tcp::Timer* progressWaiter_ = nullptr;

  tcp::Timer keepAliveTimer_;
  tcp::Timer deadline_;
  uint64_t deadlineGeneration_ = 0;

  bool started_ = false;
  bool failed_ = false;
  std::string error_;
  async::OneShotEvent lost_;
  std::size_t maxIncoming_;
};

}  // namespace ahu::mqtt
