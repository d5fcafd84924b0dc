#pragma once
// MQTT 3.1.1 / 3.1 packets as bytes, without any I/O: encoders that append one whole
// packet to a caller's buffer (so a publication costs one buffer and no copies), and an
// incremental decoder for the byte stream that a broker sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ahu::mqtt::codec {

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

// The protocol level sent in CONNECT; 3 goes with the protocol name "MQIsdp".
enum class Version : uint8_t { V31 = 3, V311 = 4 };

// The largest value the four-byte remaining length can carry.
constexpr std::size_t kMaxRemainingLength = 268'435'455;

// The largest broker packet buffered whole, by default. The brokers we talk to send short
// commands; 16 MiB leaves plenty of room and keeps one bad or hostile length from making
// us buffer hundreds of megabytes. A PUBLISH beyond it is skipped as it streams in; any
// other packet beyond it cannot be meant and ends the stream.
constexpr std::size_t kDefaultMaxIncoming = 16 << 20;

struct ConnectFields {
  Version version = Version::V311;
  std::string_view clientId{};
  std::string_view username{};  // the user name flag is set when this is not empty
  std::string_view password{};  // left out (flag clear) when empty
  uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
};

struct PublishFields {
  std::string_view topic{};
  std::string_view payload{};
  uint8_t qos = 0;  // 0 or 1
  bool retain = false;
  bool dup = false;
  uint16_t packetId = 0;  // written only for QoS 1
};

void AppendConnect(std::string& out, const ConnectFields& fields);

// Whole size of the PUBLISH packet for these fields, or 0 when they cannot be encoded
// (topic longer than 65535 bytes, or a packet beyond the remaining-length limit).
std::size_t PublishSize(std::size_t topicSize, std::size_t payloadSize, uint8_t qos);
// Appends the packet; the fields must pass PublishSize.
void AppendPublish(std::string& out, const PublishFields& fields);
// Marks an encoded PUBLISH as a redelivery.
void SetDup(std::string& packet);
// Writes the packet id into an encoded QoS 1 PUBLISH (encoded with any id, 0 included), so
// that a packet can be encoded once and numbered when it is sent.
void SetPacketId(std::string& packet, uint16_t packetId);

// PUBACK, PUBREC, PUBREL or PUBCOMP for a packet id.
void AppendAck(std::string& out, PacketType type, uint16_t packetId);
void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

// Appends the variable-length encoding of `value` (at most kMaxRemainingLength).
void AppendRemainingLength(std::string& out, std::size_t value);

// ---- decoding ----

// One packet as framed on the wire: the first byte and the bytes after the length.
struct Frame {
  uint8_t header = 0;
  std::string_view body;
  std::size_t length = 0;  // the remaining length announced: body.size() unless Skipped

  PacketType type() const { return static_cast<PacketType>(header >> 4); }
  uint8_t flags() const { return header & 0x0F; }
};

enum class DecodeStatus {
  NeedMore,   // no whole packet buffered yet
  Ready,      // a packet was taken
  Malformed,  // the stream cannot be read any further
  TooLarge,   // a packet other than PUBLISH is announced beyond the size limit
  Skipped,    // FrameReader only: a PUBLISH beyond the size limit is being skipped
};

// Splits a byte stream into frames. Bytes come in through Feed in whatever pieces the
// network delivers; Next hands out whole frames in order.
//
// A PUBLISH announced beyond the size limit is never buffered whole: Next returns Skipped
// once its variable header (topic and packet id, at most 65,539 bytes) is in, with that
// much as the frame's body and the announced length in `length`; the rest of it is
// dropped as it arrives, and the frames after it follow as usual.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxRemaining = kDefaultMaxIncoming)
      : maxRemaining_(maxRemaining) {}

  void Feed(std::string_view bytes);
  // The frame's body stays valid until the next call of Feed.
  DecodeStatus Next(Frame& frame);
  // Bytes held: the frame under way and what follows it.
  std::size_t Buffered() const { return buffer_.size() - pos_; }

 private:
  DecodeStatus skipPublish(Frame& frame, std::string_view rest, std::size_t headerSize,
                           std::size_t length);

  std::string buffer_;
  std::size_t pos_ = 0;  // start of the first frame not yet taken
  std::size_t maxRemaining_;
  std::size_t skipping_ = 0;  // bytes of a skipped PUBLISH still to drop as they arrive
  bool failed_ = false;       // a bad length leaves no way to find the next frame
};

struct Connack {
  bool sessionPresent = false;
  uint8_t returnCode = 0;
};

struct Publish {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  uint16_t packetId = 0;
};

struct Puback {
  uint16_t packetId = 0;
};

struct Pubrel {
  uint16_t packetId = 0;
};

struct Pingresp {};

// A PUBLISH over the size limit, skipped: what it takes to acknowledge it and say so.
struct SkippedPublish {
  uint8_t qos = 0;
  uint16_t packetId = 0;
  std::size_t length = 0;  // its remaining length
};

// Every other packet type; a client that subscribes to nothing ignores these.
struct Other {
  uint8_t type = 0;
};

using Packet = std::variant<Connack, Publish, Puback, Pubrel, Pingresp, Other, SkippedPublish>;

// Reads a frame sent by a broker; false when its contents are malformed.
bool ParseBrokerPacket(const Frame& frame, Packet& packet);

// A FrameReader whose frames come out as broker packets; a PUBLISH beyond the size limit
// comes out as a SkippedPublish (status Ready) while its payload is dropped unread.
class Decoder {
 public:
  explicit Decoder(std::size_t maxRemaining = kDefaultMaxIncoming) : frames_(maxRemaining) {}

  void Feed(std::string_view bytes) { frames_.Feed(bytes); }
  DecodeStatus Next(Packet& packet);

 private:
  FrameReader frames_;
};

}  // namespace ahu::mqtt::codec
