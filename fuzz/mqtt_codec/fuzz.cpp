// The decoder of the bytes a broker sends. The first input byte sets the size of the
// pieces the rest is fed in (as the network delivers it), the second a small size limit
// or the default one. Checked: how the bytes arrive changes nothing (a PUBLISH over the
// limit comes out skipped either way); every PUBLISH, PUBACK and PUBREL taken encodes
// again to bytes that decode to the same packet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mqtt/codec.h"
#include "fuzz/check.h"

namespace {

using namespace ahu::mqtt::codec;

std::string Describe(const Packet& packet) {
  if (const auto* p = std::get_if<Connack>(&packet)) {
    return "CONNACK " + std::to_string(p->sessionPresent) + " " + std::to_string(p->returnCode);
  }
  if (const auto* p = std::get_if<Publish>(&packet)) {
    return "PUBLISH " + std::to_string(p->qos) + std::to_string(p->dup) +
           std::to_string(p->retain) + " " + std::to_string(p->packetId) + " " +
           std::to_string(p->topic.size()) + ":" + p->topic + p->payload;
  }
  if (const auto* p = std::get_if<Puback>(&packet)) return "PUBACK " + std::to_string(p->packetId);
  if (const auto* p = std::get_if<Pubrel>(&packet)) return "PUBREL " + std::to_string(p->packetId);
  if (const auto* p = std::get_if<SkippedPublish>(&packet)) {
    return "SKIPPED " + std::to_string(p->qos) + " " + std::to_string(p->packetId) + " " +
           std::to_string(p->length);
  }
  if (std::holds_alternative<Pingresp>(packet)) return "PINGRESP";
  return "OTHER " + std::to_string(std::get<Other>(packet).type);
}

struct Decoded {
  std::vector<std::string> packets;
  std::vector<Packet> values;
  bool failed = false;  // malformed, or beyond the limit: nothing more can be read
};

Decoded DecodeAll(std::string_view bytes, size_t piece, size_t limit) {
  Decoded out;
  Decoder decoder(limit);
  for (size_t at = 0; at < bytes.size() && !out.failed; at += piece) {
    decoder.Feed(bytes.substr(at, piece));
    for (;;) {
      Packet packet;
      const DecodeStatus status = decoder.Next(packet);
      if (status == DecodeStatus::Ready) {
        out.packets.push_back(Describe(packet));
        out.values.push_back(std::move(packet));
        continue;
      }
      out.failed = status != DecodeStatus::NeedMore;
      break;
    }
  }
  return out;
}

// The packet encoded again, or empty when the client has no encoder for it.
std::string Encode(const Packet& packet) {
  std::string out;
  if (const auto* p = std::get_if<Publish>(&packet)) {
    if (p->qos > 1 || PublishSize(p->topic.size(), p->payload.size(), p->qos) == 0) return out;
    AppendPublish(out, {p->topic, p->payload, p->qos, p->retain, p->dup, p->packetId});
  } else if (const auto* p = std::get_if<Puback>(&packet)) {
    AppendAck(out, PacketType::Puback, p->packetId);
  } else if (const auto* p = std::get_if<Pubrel>(&packet)) {
    AppendAck(out, PacketType::Pubrel, p->packetId);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0];
  const size_t limit = (data[1] & 1) != 0 ? 64 : kDefaultMaxIncoming;
  const std::string_view bytes = ahu::fuzz::Text(data + 2, size - 2);

  const Decoded whole = DecodeAll(bytes, bytes.size() + 1, limit);
  const Decoded pieces = DecodeAll(bytes, piece, limit);
  FUZZ_REQUIRE(whole.packets == pieces.packets);
  FUZZ_REQUIRE(whole.failed == pieces.failed);

  for (size_t i = 0; i < whole.values.size(); ++i) {
    const std::string again = Encode(whole.values[i]);
    if (again.empty()) continue;
    const Decoded back = DecodeAll(again, again.size(), kDefaultMaxIncoming);
    FUZZ_REQUIRE(back.packets.size() == 1 && !back.failed);
    FUZZ_REQUIRE(back.packets[0] == whole.packets[i]);
  }
  return 0;
}
