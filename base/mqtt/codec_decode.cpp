// Framing of the broker's byte stream and the packets a client understands.
#include <algorithm>

#include "base/mqtt/codec.h"

namespace ahu::mqtt::codec {
namespace {

uint16_t ReadU16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

bool ParsePublish(const Frame& frame, Publish& out) {
  const std::string_view body = frame.body;
  out.dup = frame.flags() & 0x08;
  out.retain = frame.flags() & 0x01;
  out.qos = (frame.flags() >> 1) & 0x03;
  if (out.qos == 3) return false;
  if (body.size() < 2) return false;
  const std::size_t topicSize = ReadU16(body, 0);
  std::size_t at = 2 + topicSize;
  if (body.size() < at) return false;
  out.topic.assign(body.substr(2, topicSize));
  out.packetId = 0;
  if (out.qos > 0) {
    if (body.size() < at + 2) return false;
    out.packetId = ReadU16(body, at);
    if (out.packetId == 0) return false;
    at += 2;
  }
  out.payload.assign(body.substr(at));
  return true;
}

// An acknowledgement carries exactly its packet id.
bool ParseId(const Frame& frame, uint16_t& id) {
  if (frame.body.size() != 2) return false;
  id = ReadU16(frame.body, 0);
  return true;
}

// A buffer that grew for one large packet is given back once that packet has been taken.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

}  // namespace

void FrameReader::Feed(std::string_view bytes) {
  if (pos_ > 0) {  // drop the frames already handed out
    buffer_.erase(0, pos_);
    pos_ = 0;
    if (buffer_.capacity() > kKeptBufferCapacity && buffer_.size() <= kKeptBufferCapacity / 2) {
      std::string(buffer_).swap(buffer_);
    }
  }
  if (skipping_ > 0) {  // the rest of a skipped PUBLISH: dropped, never buffered
    const std::size_t n = std::min(skipping_, bytes.size());
    bytes.remove_prefix(n);
    skipping_ -= n;
  }
  buffer_.append(bytes);
}

DecodeStatus FrameReader::skipPublish(Frame& frame, std::string_view rest, std::size_t headerSize,
                                      std::size_t length) {
  // Wait for the variable header only: the topic (its length first) and, for QoS 1 and
  // 2, the packet id. The payload is not looked at.
  const std::string_view body = rest.substr(headerSize);
  if (body.size() < 2) return DecodeStatus::NeedMore;
  const uint8_t qos = (static_cast<uint8_t>(rest[0]) >> 1) & 0x03;
  const std::size_t head = 2 + ReadU16(body, 0) + (qos > 0 ? 2 : 0);
  if (head > length) {
    failed_ = true;
    return DecodeStatus::Malformed;
  }
  if (body.size() < head) return DecodeStatus::NeedMore;
  frame.header = static_cast<uint8_t>(rest[0]);
  frame.body = body.substr(0, head);
  frame.length = length;
  // What is buffered of the payload goes now, the rest as it arrives.
  const std::size_t dropNow = std::min(body.size() - head, length - head);
  pos_ += headerSize + head + dropNow;
  skipping_ = length - head - dropNow;
  return DecodeStatus::Skipped;
}

DecodeStatus FrameReader::Next(Frame& frame) {
  if (failed_) return DecodeStatus::Malformed;
  if (skipping_ > 0) return DecodeStatus::NeedMore;
  const std::string_view rest = std::string_view(buffer_).substr(pos_);
  if (rest.size() < 2) return DecodeStatus::NeedMore;

  // Remaining length: seven bits per byte, least significant first, at most four bytes.
  std::size_t length = 0;
  std::size_t i = 1;
  for (;; ++i) {
    if (i > 4) {
      failed_ = true;
      return DecodeStatus::Malformed;
    }
    if (i >= rest.size()) return DecodeStatus::NeedMore;
    const auto digit = static_cast<uint8_t>(rest[i]);
    length |= static_cast<std::size_t>(digit & 0x7F) << (7 * (i - 1));
    if (!(digit & 0x80)) break;
  }
  const std::size_t headerSize = i + 1;
  if (length > maxRemaining_) {
    if (static_cast<PacketType>(static_cast<uint8_t>(rest[0]) >> 4) == PacketType::Publish) {
      return skipPublish(frame, rest, headerSize, length);
    }
    failed_ = true;
    return DecodeStatus::TooLarge;
  }
  if (rest.size() < headerSize + length) return DecodeStatus::NeedMore;

  frame.header = static_cast<uint8_t>(rest[0]);
  frame.body = rest.substr(headerSize, length);
  frame.length = length;
  pos_ += headerSize + length;
  return DecodeStatus::Ready;
}

bool ParseBrokerPacket(const Frame& frame, Packet& packet) {
  switch (frame.type()) {
    case PacketType::Connack: {
      if (frame.body.size() != 2) return false;
      packet = Connack{.sessionPresent = (frame.body[0] & 0x01) != 0,
                       .returnCode = static_cast<uint8_t>(frame.body[1])};
      return true;
    }
    case PacketType::Publish: {
      Publish publish;
      if (!ParsePublish(frame, publish)) return false;
      packet = std::move(publish);
      return true;
    }
    case PacketType::Puback: {
      Puback ack;
      if (!ParseId(frame, ack.packetId)) return false;
      packet = ack;
      return true;
    }
    case PacketType::Pubrel: {
      Pubrel rel;
      if (!ParseId(frame, rel.packetId)) return false;
      packet = rel;
      return true;
    }
    case PacketType::Pingresp:
      packet = Pingresp{};
      return true;
    default:
      packet = Other{.type = static_cast<uint8_t>(frame.type())};
      return true;
  }
}

DecodeStatus Decoder::Next(Packet& packet) {
  Frame frame;
  const DecodeStatus status = frames_.Next(frame);
  if (status == DecodeStatus::Skipped) {
    // The body holds the variable header only: it reads as a PUBLISH without payload.
    Publish head;
    if (!ParsePublish(frame, head)) return DecodeStatus::Malformed;
    packet = SkippedPublish{.qos = head.qos, .packetId = head.packetId, .length = frame.length};
    return DecodeStatus::Ready;
  }
  if (status != DecodeStatus::Ready) return status;
  return ParseBrokerPacket(frame, packet) ? DecodeStatus::Ready : DecodeStatus::Malformed;
}

}  // namespace ahu::mqtt::codec
