#pragma once
// MQTT 3.1.1 packets as the tests' brokers and peers see them, spelled out here without
// the gateway's codec, so that a fault in the codec cannot hide itself in the tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ahu::testing {

enum class PacketType : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

const char* NameOf(PacketType type);

// One whole packet: the fixed header's first byte and the rest after the length.
struct MqttFrame {
  uint8_t header = 0;
  std::string body;
  PacketType type() const { return static_cast<PacketType>(header >> 4); }
  uint8_t flags() const { return header & 0x0F; }
};

// Cuts a byte stream into packets.
class FrameReader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole packet; nothing while more bytes are needed. Malformed() tells a
  // length of more than four bytes, after which nothing more comes out.
  std::optional<MqttFrame> Next();
  bool Malformed() const { return malformed_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool malformed_ = false;
};

// The fields of a CONNECT packet.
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

// Nothing when the frame is not a well-formed CONNECT.
std::optional<ConnectInfo> ParseConnect(const MqttFrame& frame);

// The fields of a PUBLISH packet.
struct PublishInfo {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packetId = 0;  // QoS 1 and 2 only
};

// Nothing when the frame is not a well-formed PUBLISH.
std::optional<PublishInfo> ParsePublish(const MqttFrame& frame);
// The packet id of a PUBLISH of QoS 1 or 2, or of an acknowledgement (PUBACK to PUBCOMP).
uint16_t PacketIdOf(const MqttFrame& frame);

// Packets as bytes.
std::string Packet(uint8_t header, std::string_view body);
std::string ConnackBytes(uint8_t returnCode);
std::string PingrespBytes();
std::string PublishBytes(std::string_view topic, std::string_view payload, uint8_t qos,
                         uint16_t packetId = 0, bool retain = false, bool dup = false);
std::string AckBytes(PacketType type, uint16_t packetId);
std::string SubscribeBytes(uint16_t packetId, std::string_view filter, uint8_t qos);
// A client's CONNECT (MQTT 3.1.1, clean session), for a test client of a real broker.
std::string ConnectBytes(std::string_view clientId, uint16_t keepAlive,
                         std::string_view username = {}, std::string_view password = {});

// Bytes written as hexadecimal pairs ("10 0C 00 04"); anything else in the text is skipped.
std::string FromHex(std::string_view text);

}  // namespace ahu::testing
