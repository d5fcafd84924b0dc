// Encoders for the packets a client sends.
#include <cassert>

#include "base/mqtt/codec.h"

namespace ahu::mqtt::codec {
namespace {

// The type fills the high four bits and the flags the low four, so flags must stay below 16 or
// they would alter the type: Pubrel (6) with 0x02 gives 0x62.
uint8_t FixedHeader(PacketType type, uint8_t flags) {
  return static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | flags);
}

// High byte first, the order ReadU16 expects when decoding.
void AppendU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A length-prefixed string; callers keep it within 65535 bytes.
void AppendString(std::string& out, std::string_view s) {
  AppendU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Each length byte carries seven bits, so the steps are 2^7, 2^14 and 2^21. This must agree with
// the number of bytes AppendRemainingLength writes, since PublishSize counts on it.
std::size_t RemainingLengthSize(std::size_t value) {
  if (value < 128) return 1;
  if (value < 16'384) return 2;
  if (value < 2'097'152) return 3;
  return 4;
}

}  // namespace

// Seven bits per byte, lowest first, with the top bit set while more follow: 321 is written as
// 0xC1 0x02. The loop runs at least once, so 0 still takes one byte.
void AppendRemainingLength(std::string& out, std::size_t value) {
  assert(value <= kMaxRemainingLength);
  do {
    uint8_t digit = value % 128;
    value /= 128;
    if (value > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (value > 0);
}

void AppendConnect(std::string& out, const ConnectFields& f) {
  const bool v31 = f.version == Version::V31;
  const std::string_view name = v31 ? "MQIsdp" : "MQTT";
  // A password needs the user name flag (3.1.1 forbids one without the other).
  const bool hasUser = !f.username.empty() || !f.password.empty();
  const bool hasPassword = !f.password.empty();

  // In order: the protocol name with its length, level, flags, keep-alive, and the client id with
  // its length. These terms must match the appends below, or the broker would lose the packet
  // boundary.
  std::size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + f.clientId.size();
  if (hasUser) remaining += 2 + f.username.size();
  if (hasPassword) remaining += 2 + f.password.size();

  uint8_t flags = 0;
  if (hasUser) flags |= 0x80;
  if (hasPassword) flags |= 0x40;
  if (f.cleanSession) flags |= 0x02;

  out.reserve(out.size() + 1 + RemainingLengthSize(remaining) + remaining);
  out.push_back(static_cast<char>(FixedHeader(PacketType::Connect, 0)));
  AppendRemainingLength(out, remaining);
  AppendString(out, name);
  out.push_back(static_cast<char>(f.version));
  out.push_back(static_cast<char>(flags));
  AppendU16(out, f.keepAliveSeconds);
  AppendString(out, f.clientId);
  // With a password but no user name, this writes a zero-length user name to match the flag.
  if (hasUser) AppendString(out, f.username);
  if (hasPassword) AppendString(out, f.password);
}

// For a 3-byte topic, 5 payload bytes and QoS 1, remaining is 2 + 3 + 2 + 5 = 12 and the result
// 14.
std::size_t PublishSize(std::size_t topicSize, std::size_t payloadSize, uint8_t qos) {
  if (topicSize > 0xFFFF) return 0;
  const std::size_t remaining = 2 + topicSize + (qos > 0 ? 2 : 0) + payloadSize;
  if (remaining > kMaxRemainingLength) return 0;
  return 1 + RemainingLengthSize(remaining) + remaining;
}

void AppendPublish(std::string& out, const PublishFields& f) {
  const std::size_t remaining = 2 + f.topic.size() + (f.qos > 0 ? 2 : 0) + f.payload.size();
  // QoS sits in bits 1 and 2; QoS 1 with dup and retain gives 0x0B.
  uint8_t flags = static_cast<uint8_t>(f.qos << 1);
  if (f.dup) flags |= 0x08;
  if (f.retain) flags |= 0x01;
  out.push_back(static_cast<char>(FixedHeader(PacketType::Publish, flags)));
  AppendRemainingLength(out, remaining);
  AppendString(out, f.topic);
  if (f.qos > 0) AppendU16(out, f.packetId);
  out.append(f.payload);
}

void SetDup(std::string& packet) {
  if (!packet.empty()) packet[0] = static_cast<char>(packet[0] | 0x08);
}

// Only for QoS 1 packets: at QoS 0 the same position holds payload, which would be overwritten.
// With topic "a/b" and a one-byte remaining length, the id lands at offsets 7 and 8.
void SetPacketId(std::string& packet, uint16_t packetId) {
  // After the first byte: the remaining length (1 to 4 bytes, the last below 0x80), the
  // topic with its length, then the id.
  std::size_t at = 1;
  while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80)) ++at;
  ++at;
  if (at + 2 > packet.size()) return;
  at += 2 + (static_cast<std::size_t>(static_cast<uint8_t>(packet[at])) << 8 |
             static_cast<uint8_t>(packet[at + 1]));
  // A packet too short to hold the id is left unchanged.
  if (at + 2 > packet.size()) return;
  packet[at] = static_cast<char>(packetId >> 8);
  packet[at + 1] = static_cast<char>(packetId & 0xFF);
}

void AppendAck(std::string& out, PacketType type, uint16_t packetId) {
  // PUBREL is the one acknowledgement whose fixed header carries flags 0010.
  const uint8_t flags = type == PacketType::Pubrel ? 0x02 : 0x00;
  out.push_back(static_cast<char>(FixedHeader(type, flags)));
  out.push_back(2);
  AppendU16(out, packetId);
}

void AppendPingreq(std::string& out) {
  out.push_back(static_cast<char>(FixedHeader(PacketType::Pingreq, 0)));
  out.push_back(0);
}

void AppendDisconnect(std::string& out) {
  out.push_back(static_cast<char>(FixedHeader(PacketType::Disconnect, 0)));
  out.push_back(0);
}

}  // namespace ahu::mqtt::codec
