#pragma once
// One MQTT connection seen from the far end, for tests: the scripted broker's side of a
// client's connection, or a test's own client of a real broker. Frames are read whole;
// every read has a deadline so that a script never hangs. Writes go through one queue,
// so that several tasks may send on one connection.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/tcp/timer.h"
#include "tests/support/mqtt/frames.h"

namespace ahu::testing {

class MqttPeer : public std::enable_shared_from_this<MqttPeer> {
 public:
  using Duration = tcp::Clock::duration;
  // A read or wait without a deadline.
  static constexpr Duration kForever = Duration::max();

  // Takes a connected socket; Start() begins its writer.
  explicit MqttPeer(asio::ip::tcp::socket socket);
  ~MqttPeer();
  void Start();

  // A client connection to 127.0.0.1:`port`; null when it was refused.
  static asio::awaitable<std::shared_ptr<MqttPeer>> Connect(asio::any_io_executor ex,
                                                            uint16_t port);

  // The next whole frame; nothing when the connection ended, the bytes were malformed or
  // the time ran out (TimedOut() tells which).
  asio::awaitable<std::optional<MqttFrame>> Read(Duration timeout = std::chrono::seconds(30));
  // Reads until the other end closes the connection (true) or the time runs out (false),
  // dropping what arrives: it need not be MQTT at all (a TLS handshake).
  asio::awaitable<bool> WaitClosed(Duration timeout = std::chrono::seconds(30));

  // Queues bytes for the writer.
  void Queue(std::string bytes);
  // Queues bytes and waits until they are written; false when the connection failed.
  asio::awaitable<bool> Send(std::string bytes);
  // Closes the connection (shutdown and close); what is queued and not yet written goes.
  void Close();

  bool TimedOut() const { return timedOut_; }
  bool Ended() const { return ended_; }
  bool Open() const { return socket_.is_open(); }

  // Told of every frame that Read returns and of the end of the stream.
  std::function<void(const MqttFrame&)> onFrame;
  std::function<void()> onEnd;

 private:
  asio::awaitable<void> runWriter(std::shared_ptr<MqttPeer> self);
  // Bounds the read under way; the generation keeps a late expiry from cancelling the
  // read after it.
  void armDeadline(tcp::Clock::time_point deadline);
  static tcp::Clock::time_point DeadlineAfter(Duration timeout);
  void disarm();
  void ended();

  asio::ip::tcp::socket socket_;
  tcp::Timer deadline_;
  uint64_t generation_ = 0;
  FrameReader reader_;
  std::array<char, 65536> buffer_{};
  bool timedOut_ = false;
  bool ended_ = false;

  std::string pending_;
  uint64_t queued_ = 0, written_ = 0;
  bool failed_ = false;
  tcp::Timer wake_;      // the idle writer waits here; cancel() wakes it
  tcp::Timer progress_;  // senders wait here for their bytes to be written
};

}  // namespace ahu::testing
