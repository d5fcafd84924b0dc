/*
 * Converts between raw bytes and MQTT packets in both directions. FrameReader cuts a growing
 * buffer into MqttFrame values, and ParseConnect, ParsePublish and PacketIdOf read a frame's body
 * by walking an offset through it, giving nothing or 0 when a field does not fit. The builders go
 * the other way: they assemble a body with AppendU16 and AppendString, then Packet puts the header
 * byte and length before it. Apart from FrameReader, the functions keep no state between calls.
 */
#include "tests/support/mqtt/frames.h"

namespace ahu::testing {
namespace {

// Big-endian, so bytes 01 2C give 300. The casts to uint8_t keep a byte of 0x80 or more from being
// sign-extended. The caller checks first that at + 1 is inside `s`.
uint16_t U16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// A length-prefixed string at `at`; advances `at`.
std::optional<std::string> TakeString(std::string_view body, std::size_t& at) {
  // The prefix must be complete before U16 may read it; the next check covers the text itself.
  // `at` moves only on success.
  if (body.size() < at + 2) return std::nullopt;
  const std::size_t n = U16(body, at);
  if (body.size() < at + 2 + n) return std::nullopt;
  std::string s(body.substr(at + 2, n));
  at += 2 + n;
  return s;
}

void AppendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// `s` may hold at most 65535 bytes, the largest length the two-byte prefix can carry.
void AppendString(std::string& out, std::string_view s) {
  AppendU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

}  // namespace

const char* NameOf(PacketType type) {
  static const char* const kNames[] = {"RESERVED",  "CONNECT",  "CONNACK",     "PUBLISH",
                                       "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                       "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                       "PINGREQ",   "PINGRESP", "DISCONNECT",  "RESERVED"};
  // The mask keeps the index within the 16 entries, whatever value was cast to PacketType.
  return kNames[static_cast<uint8_t>(type) & 0x0F];
}

std::optional<MqttFrame> FrameReader::Next() {
  if (malformed_) return std::nullopt;
  const std::string_view data = std::string_view(buffer_).substr(start_);
  if (data.size() < 2) return std::nullopt;
  std::size_t length = 0;
  std::size_t at = 1;
  for (int shift = 0;; shift += 7) {
    // Reaching offset 5 means four length bytes were read and the last still had its continuation
    // bit set. Testing this before asking for more data reports the error without waiting for a
    // fifth byte.
    if (at == 5) {
      malformed_ = true;
      return std::nullopt;
    }
    // start_ has not moved, so the next call decodes this packet again from its header byte.
    if (at >= data.size()) return std::nullopt;
    const auto b = static_cast<uint8_t>(data[at++]);
    // Seven bits per byte, lowest group first: C1 02 gives 65 + (2 << 7) = 321.
    length |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  if (data.size() < at + length) return std::nullopt;
  MqttFrame frame{static_cast<uint8_t>(data[0]), std::string(data.substr(at, length))};
  start_ += at + length;
  // Erasing moves the remaining bytes forward, so it waits until all is consumed or more than
  // 65536 bytes lie unused in front. The frame already owns its copy of the body, because `data`
  // no longer holds after the erase.
  if (start_ == buffer_.size() || start_ > (1 << 16)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return frame;
}

std::optional<ConnectInfo> ParseConnect(const MqttFrame& frame) {
  if (frame.type() != PacketType::Connect) return std::nullopt;
  const std::string_view body = frame.body;
  ConnectInfo info;
  std::size_t at = 0;
  auto name = TakeString(body, at);
  // The four bytes are level, flags and the two of the keep-alive.
  if (!name || body.size() < at + 4) return std::nullopt;
  info.protocolName = *name;
  info.level = static_cast<uint8_t>(body[at]);
  info.flags = static_cast<uint8_t>(body[at + 1]);
  info.keepAlive = U16(body, at + 2);
  at += 4;
  auto id = TakeString(body, at);
  if (!id) return std::nullopt;
  info.clientId = *id;
  if (info.flags & 0x04) {  // will topic and message
    if (!TakeString(body, at) || !TakeString(body, at)) return std::nullopt;
  }
  // The fields carry no tags; only this fixed order and the flag bits tell them apart.
  if (info.flags & 0x80) {
    info.username = TakeString(body, at);
    if (!info.username) return std::nullopt;
  }
  if (info.flags & 0x40) {
    info.password = TakeString(body, at);
    if (!info.password) return std::nullopt;
  }
  // Leftover bytes mean that flags and fields disagree, so the packet is refused.
  if (at != body.size()) return std::nullopt;
  return info;
}

std::optional<PublishInfo> ParsePublish(const MqttFrame& frame) {
  if (frame.type() != PacketType::Publish) return std::nullopt;
  PublishInfo info;
  // For header 3B the flags are 1011: dup set, QoS 1, retain set.
  info.qos = (frame.flags() >> 1) & 3;
  info.retain = frame.flags() & 0x01;
  info.dup = frame.flags() & 0x08;
  std::size_t at = 0;
  auto topic = TakeString(frame.body, at);
  if (!topic || info.qos == 3) return std::nullopt;
  info.topic = *topic;
  if (info.qos > 0) {
    if (frame.body.size() < at + 2) return std::nullopt;
    info.packetId = U16(frame.body, at);
    at += 2;
  }
  // The payload has no length of its own: it is whatever remains, possibly nothing.
  info.payload = frame.body.substr(at);
  return info;
}

// Gives 0 when there is no id, as for QoS 0 or a body that is too short. Types other than PUBLISH
// are not told apart: the first two bytes are taken as the id.
uint16_t PacketIdOf(const MqttFrame& frame) {
  if (frame.type() == PacketType::Publish) {
    const auto publish = ParsePublish(frame);
    return publish ? publish->packetId : 0;
  }
  return frame.body.size() >= 2 ? U16(frame.body, 0) : 0;
}

std::string Packet(uint8_t header, std::string_view body) {
  std::string out(1, static_cast<char>(header));
  std::size_t n = body.size();
  // The loop body runs at least once, so an empty body still gets its length byte 00. A length of
  // 321 becomes C1 02, the form that FrameReader::Next decodes.
  do {
    const auto b = static_cast<uint8_t>(n & 0x7F);
    n >>= 7;
    out.push_back(static_cast<char>(n ? b | 0x80 : b));
  } while (n);
  out.append(body);
  return out;
}

std::string ConnackBytes(uint8_t returnCode) {
  return Packet(0x20, std::string{'\0', static_cast<char>(returnCode)});
}

std::string PingrespBytes() { return Packet(0xD0, {}); }

std::string PublishBytes(std::string_view topic, std::string_view payload, uint8_t qos,
                         uint16_t packetId, bool retain, bool dup) {
  std::string body;
  AppendString(body, topic);
  if (qos > 0) AppendU16(body, packetId);
  body.append(payload);
  // QoS 1 with retain gives 0x33. `qos` is not checked: 3 yields a packet that ParsePublish
  // refuses.
  const auto header = static_cast<uint8_t>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 1 : 0));
  return Packet(header, body);
}

std::string AckBytes(PacketType type, uint16_t packetId) {
  std::string body;
  AppendU16(body, packetId);
  // MQTT fixes the flag bits of PUBREL at 0010, so its header is 62, while a PUBACK has 40.
  const uint8_t flags = type == PacketType::Pubrel ? 0x02 : 0x00;
  return Packet(static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | flags), body);
}

std::string SubscribeBytes(uint16_t packetId, std::string_view filter, uint8_t qos) {
  std::string body;
  AppendU16(body, packetId);
  AppendString(body, filter);
  body.push_back(static_cast<char>(qos));
  return Packet(0x82, body);
}

std::string ConnectBytes(std::string_view clientId, uint16_t keepAlive, std::string_view username,
                         std::string_view password) {
  std::string body;
  AppendString(body, "MQTT");
  body.push_back(4);
  // Clean session is set from the start; with both username and password the flags become C2. The
  // fields below must follow the same conditions as these bits.
  uint8_t flags = 0x02;
  if (!username.empty()) flags |= 0x80;
  if (!password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  AppendU16(body, keepAlive);
  AppendString(body, clientId);
  if (!username.empty()) AppendString(body, username);
  if (!password.empty()) AppendString(body, password);
  return Packet(0x10, body);
}

// Digits pair up across whatever is skipped, so "1 0" is one byte, 10. An odd last digit is
// dropped. In "0x10" the leading 0 counts as a digit, which gives 01 and a leftover 0.
std::string FromHex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace ahu::testing
