#pragma once
// The far end of an MQTT connection, spelled out by hand for tests: the scripted broker
// double accepts RawPeers, and a test subscriber is a RawPeer connected to a real broker.
// Frames are read whole; every read has a deadline so that a script never hangs.
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mqtt/codec.h"

namespace ahu::mqtt::test {

using namespace std::chrono_literals;

struct RawFrame {
  uint8_t header = 0;
  std::string body;
  codec::PacketType type() const { return static_cast<codec::PacketType>(header >> 4); }
  uint8_t flags() const { return header & 0x0F; }
};

class RawPeer {
 public:
  explicit RawPeer(asio::ip::tcp::socket socket);

  static asio::awaitable<std::unique_ptr<RawPeer>> Connect(asio::any_io_executor ex, uint16_t port);

  // The next whole frame, or nothing when the connection closed or the time ran out.
  asio::awaitable<std::optional<RawFrame>> Read(std::chrono::milliseconds timeout = 3s);
  // Reads until the peer closes the connection (true) or the time runs out (false),
  // dropping whatever arrives.
  asio::awaitable<bool> WaitClosed(std::chrono::milliseconds timeout = 3s);
  asio::awaitable<bool> Send(std::string bytes);
  void Close();

  bool TimedOut() const { return timedOut_; }

 private:
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
  codec::FrameReader reader_{codec::kMaxRemainingLength};
  std::array<char, 4096> buffer_{};
  bool timedOut_ = false;
  bool eof_ = false;
};

// Listens on a free loopback port; Accept hands out the client's connections in turn.
class BrokerDouble {
 public:
  explicit BrokerDouble(asio::any_io_executor ex, uint16_t port = 0);
  uint16_t Port() const { return port_; }
  asio::awaitable<std::unique_ptr<RawPeer>> Accept(std::chrono::milliseconds timeout = 3s);
  void Close();

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  uint16_t port_;
};

// A free loopback port: bound and released again, for a listener that starts later.
uint16_t FreePort();

struct ConnectInfo {
  std::string protocolName;
  int level = 0;
  uint8_t flags = 0;
  uint16_t keepAlive = 0;
  std::string clientId;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool cleanSession() const { return flags & 0x02; }
};

// The fields of a CONNECT frame; nothing when the frame is not a well-formed CONNECT.
std::optional<ConnectInfo> ParseConnect(const RawFrame& frame);

std::string ConnackBytes(uint8_t returnCode);
std::string SubscribeBytes(uint16_t packetId, std::string_view filter, uint8_t qos);
std::string PublishBytes(std::string_view topic, std::string_view payload, uint8_t qos,
                         uint16_t packetId = 0);
std::string AckBytes(codec::PacketType type, uint16_t packetId);
uint16_t PacketIdOf(const RawFrame& frame);  // of a PUBACK-like frame or a QoS 1 PUBLISH
// Topic and payload of a PUBLISH frame.
std::pair<std::string, std::string> TopicAndPayload(const RawFrame& frame);

}  // namespace ahu::mqtt::test
