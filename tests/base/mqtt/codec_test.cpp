/*
 * Checks the MQTT wire format byte by byte, with no network: packets are written out in hex and
 * compared with what the encoders append to a string, or fed to the readers to see what comes
 * back. Reading has two layers: FrameReader cuts a byte stream into frames by their length, and
 * Decoder turns those bytes into typed packets. Both are used the same way: Feed adds bytes, then
 * Next is called until it reports something other than a packet. Length limits, skipped oversized
 * PUBLISH packets and malformed input are checked at both layers or at the one that decides them.
 */
#include "base/mqtt/codec.h"

#include <gtest/gtest.h>

#include "tests/support/mqtt/frames.h"

namespace ahu::mqtt::codec {
namespace {

using ahu::testing::FromHex;

// The encoder appends, so starting from an empty string makes the result exactly one packet.
std::string Connect(const ConnectFields& f) {
  std::string out;
  AppendConnect(out, f);
  return out;
}

struct ConnectCase {
  const char* name;
  ConnectFields fields;
  std::string expected;  // the whole CONNECT packet
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectBytes : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectBytes, AreExact) { EXPECT_EQ(Connect(GetParam().fields), GetParam().expected); }

// The second byte is the remaining length. WithPassword has 10 bytes up to the keep-alive (2 + 4
// name, level, flags, 2 keep-alive), then 2 + 2, 2 + 2 and 2 + 4 for the three fields: 24, or
// 0x18. The longer name MQIsdp makes it 26, or 0x1A. Flags 0xC2 are user name 0x80, password 0x40
// and clean session 0x02. Cases that name no version or clean session also pin the defaults: level
// 4 and a clean session.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectBytes,
    ::testing::Values(
        ConnectCase{"WithPassword",
                    {.version = Version::V311,
                     .clientId = "ff",
                     .username = "ff",
                     .password = "0a1b",
                     .keepAliveSeconds = 30},
                    FromHex("10 18 0004") + "MQTT" + FromHex("04 C2 001E") + FromHex("0002") +
                        "ff" + FromHex("0002") + "ff" + FromHex("0004") + "0a1b"},
        // User name flag and clean session only: 0x82.
        ConnectCase{"EmptyPasswordLeavesOutFlagAndField",
                    {.clientId = "ff", .username = "ff", .keepAliveSeconds = 30},
                    FromHex("10 12 0004") + "MQTT" + FromHex("04 82 001E") + FromHex("0002") +
                        "ff" + FromHex("0002") + "ff"},
        ConnectCase{"Mqtt31UsesMQIsdpLevel3",
                    {.version = Version::V31,
                     .clientId = "ff",
                     .username = "ff",
                     .password = "0a1b",
                     .keepAliveSeconds = 30},
                    FromHex("10 1A 0006") + "MQIsdp" + FromHex("03 C2 001E") + FromHex("0002") +
                        "ff" + FromHex("0002") + "ff" + FromHex("0004") + "0a1b"},
        ConnectCase{
            "NoCredentialsAndNoCleanSession",
            {.clientId = "id", .keepAliveSeconds = 0xFFFF, .cleanSession = false},
            FromHex("10 0E 0004") + "MQTT" + FromHex("04 00 FFFF") + FromHex("0002") + "id"}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST(ConnectEncoding, PasswordWithoutUserNameStillSetsUserNameFlag) {
  // 3.1.1 allows no password flag without the user name flag: send an empty user name.
  const std::string out = Connect({.clientId = "", .password = "p"});
  // Byte 9 holds the flags: 2 bytes of fixed header, 2 + 4 of protocol name and 1 of level come
  // before it.
  EXPECT_EQ(static_cast<uint8_t>(out[9]), 0xC2);
  // Bytes 10 to 13 are the keep-alive and the empty client id; from 14 on come the empty user name
  // (0000) and the one-byte password (0001, p).
  EXPECT_EQ(out.substr(14), FromHex("0000 0001") + "p");
}

// One table serves the encoder, the frame reader and the limit check, so the three cannot disagree
// about a boundary.
struct LengthCase {
  std::size_t value;
  std::string bytes;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << "remaining length " << c.value; }

class RemainingLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RemainingLength, EncodesToTheGivenBytes) {
  std::string out;
  AppendRemainingLength(out, GetParam().value);
  EXPECT_EQ(out, GetParam().bytes);
}

// The reader's limit equals the length under test, so the frame is just allowed. The body is
// filler, not a valid topic and payload: a frame within the limit must come out whole without its
// contents being judged.
TEST_P(RemainingLength, FrameOfThatLengthIsReadWhenComplete) {
  const auto& c = GetParam();
  FrameReader reader(c.value);
  reader.Feed(FromHex("30") + c.bytes);
  Frame frame;
  if (c.value > 0) {
    ASSERT_EQ(reader.Next(frame), DecodeStatus::NeedMore);
    if (c.value > 3'000'000) return;  // the largest length is only parsed, not filled
    reader.Feed(std::string(c.value - 1, 'x'));
    // One byte short of the length must still be incomplete; the single "y" then completes it.
    ASSERT_EQ(reader.Next(frame), DecodeStatus::NeedMore);
    reader.Feed("y");
  }
  ASSERT_EQ(reader.Next(frame), DecodeStatus::Ready);
  EXPECT_EQ(frame.body.size(), c.value);
  EXPECT_EQ(reader.Buffered(), 0u);
}

// With the limit equal to the length, the result may be NeedMore, or Ready for length 0, so the
// test only rules out TooLarge.
TEST_P(RemainingLength, LimitIsInclusive) {
  // A SUBACK: beyond the limit, a packet other than PUBLISH is refused outright.
  const auto& c = GetParam();
  Frame frame;
  FrameReader atLimit(c.value);
  atLimit.Feed(FromHex("90") + c.bytes);
  EXPECT_NE(atLimit.Next(frame), DecodeStatus::TooLarge);
  // There is no limit below 0: the unsigned subtraction would wrap round to the largest size.
  if (c.value == 0) return;
  FrameReader belowLimit(c.value - 1);
  belowLimit.Feed(FromHex("90") + c.bytes);  // refused before any of the body has arrived
  EXPECT_EQ(belowLimit.Next(frame), DecodeStatus::TooLarge);
}

// The values lie on both sides of each point where the field grows by a byte. Each byte carries 7
// bits, lowest group first, and its high bit says that more follow: 128 is 80 01, that is 0 + 1 *
// 128. Four bytes end at 268,435,455.
INSTANTIATE_TEST_SUITE_P(
    EdgeValues, RemainingLength,
    ::testing::Values(LengthCase{0, FromHex("00")}, LengthCase{127, FromHex("7F")},
                      LengthCase{128, FromHex("80 01")}, LengthCase{16'383, FromHex("FF 7F")},
                      LengthCase{16'384, FromHex("80 80 01")},
                      LengthCase{2'097'151, FromHex("FF FF 7F")},
                      LengthCase{2'097'152, FromHex("80 80 80 01")},
                      LengthCase{268'435'455, FromHex("FF FF FF 7F")}),
    [](const auto& info) { return "Length" + std::to_string(info.param.value); });

std::string EncodePublishFor(std::string_view topic, std::string_view payload, uint8_t qos,
                             uint16_t packetId) {
  std::string out;
  AppendPublish(out, {.topic = topic, .payload = payload, .qos = qos, .packetId = packetId});
  return out;
}

// Four length bytes that all say "more follows" are enough for the error; the fifth need not
// arrive. The second Feed would complete the length and adds a whole PINGRESP, yet the reader must
// not pick up the stream again.
TEST(FrameReader, FifthLengthByteIsMalformedAtOnceAndForGood) {
  FrameReader reader(kMaxRemainingLength);
  reader.Feed(FromHex("30 FF FF FF FF"));  // the fourth byte still says "more follows"
  Frame frame;
  EXPECT_EQ(reader.Next(frame), DecodeStatus::Malformed);
  reader.Feed(FromHex("01 D0 00"));
  EXPECT_EQ(reader.Next(frame), DecodeStatus::Malformed);
}

TEST(FrameReader, DefaultLimitIs16MiBAndOnlyAPublishBeyondItIsSkipped) {
  EXPECT_EQ(kDefaultMaxIncoming, std::size_t{16} << 20);
  // Announces a body of `length` bytes but supplies only five: topic length, topic and packet id.
  // The status therefore shows what the reader decides before any payload has arrived.
  const auto first = [](uint8_t header, std::size_t length) {
    FrameReader reader;
    std::string bytes(1, static_cast<char>(header));
    AppendRemainingLength(bytes, length);
    reader.Feed(bytes + FromHex("0001") + "c" + FromHex("0007"));
    Frame frame;
    return reader.Next(frame);
  };
  EXPECT_EQ(first(0x32, kDefaultMaxIncoming), DecodeStatus::NeedMore);  // buffered whole
  // One byte over the limit, and the skip is reported as soon as the variable header is in.
  EXPECT_EQ(first(0x32, kDefaultMaxIncoming + 1), DecodeStatus::Skipped);
  EXPECT_EQ(first(0x90, kDefaultMaxIncoming + 1), DecodeStatus::TooLarge);  // a SUBACK
}

// A stream with a PUBLISH over the limit between two small packets, fed in pieces.
struct SkipCase {
  const char* name;
  std::size_t piece;  // bytes per Feed; 0: the whole stream at once
  uint8_t qos;
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkippedPublish : public ::testing::TestWithParam<SkipCase> {};

// The 300-byte topic makes the variable header itself span many feeds when the pieces are small.
// The small packets on either side show that the reader finds the exact start and end of the
// skipped one.
TEST_P(SkippedPublish, IsNeverBufferedWholeAndTheStreamGoesOn) {
  const auto& c = GetParam();
  constexpr std::size_t kLimit = 1000;
  const std::string topic(300, 't');
  const std::string big = EncodePublishFor(topic, std::string(100'000, 'x'), c.qos, 0x0102);
  const std::string stream = FromHex("31 04 0001") + "c" + "a" + big + FromHex("D0 00");
  FrameReader reader(kLimit);
  std::vector<std::pair<DecodeStatus, uint8_t>> frames;
  std::size_t skippedLength = 0, skippedBody = 0, mostBuffered = 0;
  const std::size_t piece = c.piece ? c.piece : stream.size();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.Feed(std::string_view(stream).substr(at, piece));
    // Measured between Feed and Next, when the buffer is at its fullest.
    mostBuffered = std::max(mostBuffered, reader.Buffered());
    Frame frame;
    // One Feed can complete several frames, all three when the whole stream is fed at once, so
    // Next is called until it needs more. The assertion also ends the loop on an error, which Next
    // would otherwise keep returning.
    for (DecodeStatus status; (status = reader.Next(frame)) != DecodeStatus::NeedMore;) {
      ASSERT_TRUE(status == DecodeStatus::Ready || status == DecodeStatus::Skipped);
      frames.emplace_back(status, frame.header);
      if (status == DecodeStatus::Skipped) {
        // For a skipped frame, length is what the packet announced, while body holds only the part
        // that was kept.
        skippedLength = frame.length;
        skippedBody = frame.body.size();
        EXPECT_EQ(frame.body.substr(2, topic.size()), topic);
      }
    }
  }
  // QoS sits in bits 1 and 2 of the header: 0x30, 0x32 and 0x34 for QoS 0, 1 and 2.
  const uint8_t bigHeader = static_cast<uint8_t>(0x30 | c.qos << 1);
  EXPECT_EQ(frames,
            (std::vector<std::pair<DecodeStatus, uint8_t>>{{DecodeStatus::Ready, 0x31},
                                                           {DecodeStatus::Skipped, bigHeader},
                                                           {DecodeStatus::Ready, 0xD0}}));
  // For QoS 1 this is 2 + 300 + 2 + 100,000 = 100,304. A QoS 0 packet has no packet id, although
  // one is passed to the encoder, and comes to 100,302.
  EXPECT_EQ(skippedLength, 2 + topic.size() + (c.qos ? 2 : 0) + 100'000);
  EXPECT_EQ(skippedBody, 2 + topic.size() + (c.qos ? 2 : 0));  // the variable header only
  // At most the variable header and one piece are ever held (the whole stream at once is
  // held as it was fed, then dropped).
  if (c.piece) {
    // The 16 leaves room for the fixed header of the large packet (4 bytes) and the 6 bytes of the
    // small one before it. Fed byte by byte, the bound is 16 + 304 + 1 = 321 bytes for a packet of
    // over 100,000.
    EXPECT_LE(mostBuffered, 16 + skippedBody + c.piece) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SkippedPublish,
    ::testing::Values(SkipCase{"OneByteAtATime", 1, 1}, SkipCase{"SevenBytes", 7, 0},
                      SkipCase{"NetworkReads", 4096, 1}, SkipCase{"QoS2", 4096, 2},
                      SkipCase{"WholeStream", 0, 1}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

// The remaining length of 55 is over the limit of 16. FrameReader's Skipped does not surface here:
// Decoder returns Ready with a packet type of its own, so a caller handles it like the others.
TEST(Decoder, SkippedPublishCarriesWhatItsAcknowledgementNeeds) {
  Decoder decoder(16);
  decoder.Feed(EncodePublishFor("c", std::string(50, 'x'), 1, 0xBEEF) + FromHex("D0 00"));
  Packet p;
  ASSERT_EQ(decoder.Next(p), DecodeStatus::Ready);
  // The qualifier is needed because the test fixture above has the same name and hides the packet
  // type.
  const auto& skipped = std::get<codec::SkippedPublish>(p);
  EXPECT_EQ(skipped.qos, 1);
  EXPECT_EQ(skipped.packetId, 0xBEEF);
  EXPECT_EQ(skipped.length, 2u + 1 + 2 + 50);
  ASSERT_EQ(decoder.Next(p), DecodeStatus::Ready);
  EXPECT_TRUE(std::holds_alternative<Pingresp>(p));
}

// Each announces 0x20 = 32 bytes against a limit of 16, so each takes the skipping path. Skipping
// must not bypass the checks on QoS, packet id and topic length; in the last case the topic claims
// 64 bytes where 30 are left.
TEST(Decoder, MalformedSkippedPublishes) {
  const std::string cases[] = {
      FromHex("36 20 0001") + "c" + std::string(29, 'x'),                    // QoS 3
      FromHex("32 20 0001") + "c" + FromHex("0000") + std::string(27, 'x'),  // packet id 0
      FromHex("30 20 0040") + std::string(30, 'c'),  // topic runs past the packet
  };
  for (const auto& bytes : cases) {
    Decoder decoder(16);
    decoder.Feed(bytes);
    Packet p;
    EXPECT_EQ(decoder.Next(p), DecodeStatus::Malformed) << FromHex(bytes.substr(0, 4));
  }
}

// A PINGRESP, a PUBACK and a PUBLISH arrive split at every possible point, inside the length and
// the body alike, so the reader must keep its partial state between feeds.
TEST(FrameReader, SplitsPacketsFedOneByteAtATime) {
  const std::string stream = FromHex("D0 00 40 02 12 34 31 05 0001") + "c" + "hi";
  FrameReader reader;
  std::vector<uint8_t> headers;
  for (char c : stream) {
    reader.Feed(std::string_view(&c, 1));
    Frame frame;
    while (reader.Next(frame) == DecodeStatus::Ready) headers.push_back(frame.header);
  }
  EXPECT_EQ(headers, (std::vector<uint8_t>{0xD0, 0x40, 0x31}));
}

// Each test that encodes through here also checks that PublishSize predicts the exact size
// AppendPublish produces. EXPECT is used since ASSERT cannot appear in a function that returns a
// value.
std::string EncodePublish(const PublishFields& f) {
  std::string out;
  out.reserve(PublishSize(f.topic.size(), f.payload.size(), f.qos));
  AppendPublish(out, f);
  EXPECT_EQ(out.size(), PublishSize(f.topic.size(), f.payload.size(), f.qos));
  return out;
}

TEST(PublishEncoding, Qos1CarriesPacketId) {
  EXPECT_EQ(EncodePublish({.topic = "s", .payload = "hi", .qos = 1, .packetId = 0x0102}),
            FromHex("32 07 0001") + "s" + FromHex("0102") + "hi");
}

// The packet id 9 is given on purpose and must be left out: the length 5 is 2 + 1 for the topic
// and 2 for the payload. Retain is the lowest header bit, hence 0x31.
TEST(PublishEncoding, Qos0RetainHasNoPacketId) {
  EXPECT_EQ(EncodePublish({.topic = "s", .payload = "hi", .qos = 0, .retain = true, .packetId = 9}),
            FromHex("31 05 0001") + "s" + "hi");
}

// Only the header byte changes, from 0x32 to 0x3A by bit 0x08, so a stored packet can be resent
// without encoding it again.
TEST(PublishEncoding, SetDupMarksRedelivery) {
  std::string packet = EncodePublish({.topic = "s", .payload = "", .qos = 1, .packetId = 1});
  SetDup(packet);
  EXPECT_EQ(packet, FromHex("3A 05 0001") + "s" + FromHex("0001"));
}

// The id sits behind the length field and the topic, so its offset moves as the length field
// grows: the remaining lengths here are 7, 207 and 20,007. A QoS 1 packet keeps two bytes for the
// id even before it has one, as PublishSize takes no id.
TEST(PublishEncoding, SetPacketIdNumbersAPacketEncodedWithoutOne) {
  for (const std::size_t payloadSize : {0, 200, 20'000}) {  // one, two and three length bytes
    const std::string payload(payloadSize, 'p');
    std::string packet = EncodePublish({.topic = "s/t", .payload = payload, .qos = 1});
    SetPacketId(packet, 0xA1B2);
    EXPECT_EQ(packet,
              EncodePublish({.topic = "s/t", .payload = payload, .qos = 1, .packetId = 0xA1B2}));
  }
}

TEST(PublishEncoding, LongPayloadUsesTwoLengthBytes) {
  const std::string payload(200, 'p');
  const std::string out =
      EncodePublish({.topic = "s", .payload = payload, .qos = 1, .packetId = 7});
  // 205 is 77 + 1 * 128: 77 with the high bit set is 0xCD, then 01.
  EXPECT_EQ(out.substr(0, 3), FromHex("32 CD 01"));  // 2 + 1 + 2 + 200 = 205
  EXPECT_EQ(out.size(), 3u + 205u);
}

// A size of 0 means the packet cannot be encoded. The topic length is a two-byte field, so 65,535
// is the most it can hold. In the last line the payload alone uses up the whole remaining length,
// leaving no room for the topic and packet id.
TEST(PublishEncoding, TopicBeyond65535BytesCannotBeEncoded) {
  EXPECT_EQ(PublishSize(65'536, 0, 0), 0u);
  EXPECT_NE(PublishSize(65'535, 0, 0), 0u);
  EXPECT_EQ(PublishSize(1, kMaxRemainingLength, 1), 0u);
}

// All go into one string, so this also shows that each call appends without clearing. PUBREL is
// 0x62, not 0x60: the standard fixes its low four bits at 2.
TEST(AckEncoding, FixedForms) {
  std::string out;
  AppendAck(out, PacketType::Puback, 0x1234);
  AppendAck(out, PacketType::Pubrec, 1);
  AppendAck(out, PacketType::Pubrel, 2);
  AppendAck(out, PacketType::Pubcomp, 3);
  AppendPingreq(out);
  AppendDisconnect(out);
  EXPECT_EQ(out, FromHex("40 02 1234  50 02 0001  62 02 0002  70 02 0003  C0 00  E0 00"));
}

// Stops at the first status other than Ready and hands it out through `last`: NeedMore once the
// input is used up, Malformed on an error. Callers that pass no `last` must check the number of
// packets, since an error would only show as fewer of them.
std::vector<Packet> DecodeAll(std::string_view bytes, DecodeStatus* last = nullptr) {
  Decoder decoder;
  decoder.Feed(bytes);
  std::vector<Packet> packets;
  Packet p;
  DecodeStatus status;
  while ((status = decoder.Next(p)) == DecodeStatus::Ready) packets.push_back(p);
  if (last) *last = status;
  return packets;
}

// Header 0x31 is QoS 0 with retain; 0x3A is QoS 1 with DUP. The second length, 9, is 2 + 3 for the
// topic, 2 for the packet id and 2 for the payload. A QoS 0 message reports packet id 0.
TEST(Decoder, PublishQos0AndQos1) {
  const auto packets = DecodeAll(FromHex("31 05 0001") + "c" + "{}" + FromHex("3A 09 0003") +
                                 "c/x" + FromHex("BEEF") + "ok");
  ASSERT_EQ(packets.size(), 2u);
  const auto& first = std::get<Publish>(packets[0]);
  EXPECT_EQ(first.topic, "c");
  EXPECT_EQ(first.payload, "{}");
  EXPECT_EQ(first.qos, 0);
  EXPECT_TRUE(first.retain);
  EXPECT_FALSE(first.dup);
  EXPECT_EQ(first.packetId, 0);
  const auto& second = std::get<Publish>(packets[1]);
  EXPECT_EQ(second.topic, "c/x");
  EXPECT_EQ(second.payload, "ok");
  EXPECT_EQ(second.qos, 1);
  EXPECT_TRUE(second.dup);
  EXPECT_FALSE(second.retain);
  EXPECT_EQ(second.packetId, 0xBEEF);
}

TEST(Decoder, EncodedPublishReadsBack) {
  // The second payload has a zero byte first, so its length is given explicitly; built from the
  // literal alone it would be empty.
  const PublishFields cases[] = {
      {.topic = "s", .payload = "", .qos = 0},
      {.topic = "a/b", .payload = std::string_view("\0\x01\xff", 3), .qos = 1, .packetId = 65535},
      {.topic = "t", .payload = "x", .qos = 1, .retain = true, .dup = true, .packetId = 1},
  };
  for (const auto& c : cases) {
    const auto packets = DecodeAll(EncodePublish(c));
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = std::get<codec::Publish>(packets[0]);
    EXPECT_EQ(p.topic, c.topic);
    EXPECT_EQ(p.payload, c.payload);
    EXPECT_EQ(p.qos, c.qos);
    EXPECT_EQ(p.retain, c.retain);
    EXPECT_EQ(p.dup, c.dup);
    EXPECT_EQ(p.packetId, c.qos ? c.packetId : 0);
  }
}

// Each length field matches the bytes given, so the frames are complete and the decoder must
// report an error rather than wait for more.
TEST(Decoder, MalformedPublishes) {
  const std::string cases[] = {
      FromHex("36 05 0001") + "c" + "hi",             // QoS 3
      FromHex("32 05 0001") + "c" + FromHex("0000"),  // QoS 1 with packet id 0
      FromHex("30 03 0005") + "c",                    // topic runs past the packet
      FromHex("32 03 0001") + "c",                    // QoS 1 without packet id
      FromHex("30 01 00"),                            // no room for the topic length
  };
  for (const auto& bytes : cases) {
    DecodeStatus status;
    EXPECT_TRUE(DecodeAll(bytes, &status).empty());
    EXPECT_EQ(status, DecodeStatus::Malformed);
  }
}

// The first CONNACK byte carries session present, the second the return code. A refusal such as
// code 5 is still a well-formed packet; the caller has to look at the code.
TEST(Decoder, ConnackPubackPubrelPingresp) {
  const auto packets =
      DecodeAll(FromHex("20 02 01 00  20 02 00 05  40 02 1234  62 02 0007  D0 00"));
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(std::get<Connack>(packets[0]).sessionPresent);
  EXPECT_EQ(std::get<Connack>(packets[0]).returnCode, 0);
  EXPECT_FALSE(std::get<Connack>(packets[1]).sessionPresent);
  EXPECT_EQ(std::get<Connack>(packets[1]).returnCode, 5);
  EXPECT_EQ(std::get<Puback>(packets[2]).packetId, 0x1234);
  EXPECT_EQ(std::get<Pubrel>(packets[3]).packetId, 7);
  EXPECT_TRUE(std::holds_alternative<Pingresp>(packets[4]));
}

// The bodies are one byte, three bytes and none, where exactly two are required; extra bytes are
// refused just like missing ones.
TEST(Decoder, AcknowledgementsOfTheWrongSizeAreMalformed) {
  for (const std::string& bytes :
       {FromHex("20 01 00"), FromHex("40 03 000100"), FromHex("40 00")}) {
    DecodeStatus status;
    EXPECT_TRUE(DecodeAll(bytes, &status).empty());
    EXPECT_EQ(status, DecodeStatus::Malformed);
  }
}

// The type is the high half of the header byte: 0x90 gives 9, 0xB0 gives 11. Unhandled types are
// still returned, as Other, and the PINGRESP at the end is only found if each body was passed over
// exactly.
TEST(Decoder, OtherPacketTypesAreSkippedWithTheirBodies) {
  // SUBACK, UNSUBACK, PUBREC, PUBCOMP, a reserved type 15, then a PINGRESP.
  const auto packets =
      DecodeAll(FromHex("90 03 0001 00  B0 02 0001  50 02 0009  70 02 0009  F0 03 010203  D0 00"));
  ASSERT_EQ(packets.size(), 6u);
  const uint8_t types[] = {9, 11, 5, 7, 15};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<Other>(packets[i]).type, types[i]);
  EXPECT_TRUE(std::holds_alternative<Pingresp>(packets[5]));
}

}  // namespace
}  // namespace ahu::mqtt::codec
