// Tracked messages (Client::Forward), whose sender keeps them and sends them again after a
// reconnection: acknowledged by token, and never kept across a lost connection, against
// the scripted broker double.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/mqtt/double_fixture.h"

namespace ahu::mqtt::test {
namespace {

using codec::PacketType;

struct Received {
  std::string payload;
  bool dup;
  uint16_t id;
};

Received Describe(const RawFrame& frame) {
  auto [topic, payload] = TopicAndPayload(frame);
  return {payload, (frame.flags() & 0x08) != 0, PacketIdOf(frame)};
}

std::vector<std::string> Payloads(const std::vector<Received>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.payload + (f.dup ? "*" : ""));
  return out;
}

// Reads frames until none comes for a while.
asio::awaitable<std::vector<Received>> ReadAll(RawPeer& peer) {
  std::vector<Received> frames;
  for (;;) {
    auto frameOp = NextFrame(peer, nullptr, 300ms);
    auto frame = co_await std::move(frameOp);
    if (!frame) break;
    frames.push_back(Describe(*frame));
  }
  co_return frames;
}

TEST_F(ClientWithDouble, TrackedMessagesAreAcknowledgedByTokenAndLeftToTheirSenderAfterALoss) {
  std::vector<uint64_t> acknowledged;
  StartClient([&](ClientOptions& o) {
    o.onAcknowledged = [&](uint64_t token) { acknowledged.push_back(token); };
  });
  std::vector<Received> firstRound, secondRound;
  bool whileDown = false;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto upOp = Sleep(20ms);  // CONNACK read: the client is connected
    co_await std::move(upOp);
    EXPECT_TRUE(client->Forward("s", "f1", 11));
    EXPECT_TRUE(client->Forward("s", "f2", 12));
    client->Publish("s", 1, false, "p1");
    EXPECT_TRUE(client->Forward("s", "f3", 13));
    for (int i = 0; i < 4; ++i) {
      auto frameOp = NextFrame(*peer);
      auto frame = co_await std::move(frameOp);
      if (!frame) co_return;
      firstRound.push_back(Describe(*frame));
    }
    // f3 and f1 acknowledged, out of order; f2 and p1 not.
    std::string acks = AckBytes(PacketType::Puback, firstRound[3].id) +
                       AckBytes(PacketType::Puback, firstRound[0].id);
    auto ackOp = peer->Send(acks);
    co_await std::move(ackOp);
    auto settleOp = Sleep(20ms);
    co_await std::move(settleOp);
    peer->Close();
    auto lostOp = Sleep(20ms);
    co_await std::move(lostOp);
    // Reconnecting: a tracked message finds no connection and is dropped, while a
    // publication waits in the session's store.
    whileDown = client->Forward("s", "f4", 14);
    client->Publish("s", 1, false, "p2");
    rec.credentialsGate = {};
    auto againOp = AcceptSession();
    auto again = co_await std::move(againOp);
    if (!again) co_return;
    auto readOp = ReadAll(*again);
    secondRound = co_await std::move(readOp);
    // The tracked messages' packet ids went back with the lost connection: an
    // acknowledgement for f2's old id now belongs to no tracked message.
    const std::string late = AckBytes(PacketType::Puback, firstRound[1].id);
    auto lateOp = again->Send(late);
    co_await std::move(lateOp);
    auto afterOp = Sleep(50ms);
    co_await std::move(afterOp);
  };
  bool holdSecondAttempt = true;
  rec.credentialsGate = [&]() -> asio::awaitable<void> {
    while (holdSecondAttempt && rec.credentialsCalls > 1 && rec.credentialsGate) {
      auto op = Sleep(5ms);
      co_await std::move(op);
    }
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_EQ(Payloads(firstRound), (std::vector<std::string>{"f1", "f2", "p1", "f3"}));
  EXPECT_EQ(acknowledged, (std::vector<uint64_t>{13, 11}));
  EXPECT_TRUE(whileDown);  // dropped for want of a connection, not refused
  // Only what Publish stored goes out again; f2 and f4 are their sender's to send.
  EXPECT_EQ(Payloads(secondRound), (std::vector<std::string>{"p1*", "p2"}));
  for (const auto& frame : secondRound) EXPECT_NE(frame.id, 0);
}

TEST_F(ClientWithDouble, ATrackedMessageThatCanNeverBeSentIsRefused) {
  StartClient();
  std::vector<Received> received;
  std::vector<bool> results;
  auto script = [&]() -> asio::awaitable<void> {
    auto sessionOp = AcceptSession();
    auto peer = co_await std::move(sessionOp);
    if (!peer) co_return;
    auto upOp = Sleep(20ms);
    co_await std::move(upOp);
    results = {client->Forward("", "empty topic", 1), client->Forward("s/#", "wildcard", 2),
               client->Forward("s", "token 0", 0), client->Forward("s", "fine", 3)};
    auto readOp = ReadAll(*peer);
    received = co_await std::move(readOp);
  };
  ASSERT_TRUE(RunScript(script()));
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(Payloads(received), (std::vector<std::string>{"fine"}));
}

}  // namespace
}  // namespace ahu::mqtt::test
