// Tracked messages (Client::Forward), whose sender keeps them and sends them again after a
// reconnection: acknowledged by token, and never kept across a lost connection, against
// the scripted broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/mqtt/client_fixture.h"

namespace ahu::testing {
namespace {

struct Received {
  std::string payload;
  bool dup;
  uint16_t id;
};

std::vector<std::string> Payloads(const std::vector<Received>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.payload + (f.dup ? "*" : ""));
  return out;
}

// Reads PUBLISH frames until `count` have come, or none has for `quiet` (count 0).
asio::awaitable<std::vector<Received>> ReadPublishes(MqttPeer& peer, std::size_t count = 0,
                                                     Clock::duration quiet = 300ms) {
  std::vector<Received> frames;
  while (count == 0 || frames.size() < count) {
    auto frameOp = NextFrame(peer, nullptr, quiet);
    auto frame = co_await std::move(frameOp);
    if (!frame) break;
    const auto p = ParsePublish(*frame);
    if (!p) continue;
    frames.push_back({p->payload, p->dup, p->packetId});
  }
  co_return frames;
}

class Forward : public ClientWithBroker {};

TEST_F(Forward, TrackedMessagesAreAcknowledgedByTokenAndLeftToTheirSenderAfterALoss) {
  std::vector<uint64_t> acknowledged;
  std::vector<Received> firstRound, secondRound;
  bool whileDown = false;
  bool holdAttempts = true;
  rec.credentialsGate = [&]() -> asio::awaitable<void> {
    if (rec.credentialsCalls == 1) co_return;
    auto op = loop.Until([&] { return !holdAttempts; }, 1h);
    co_await std::move(op);
  };
  broker.Expect(Accepted()
                    .Wait(20ms)  // CONNACK read: the client is connected
                    .Do([&] {
                      EXPECT_TRUE(client->Forward("s", "f1", 11));
                      EXPECT_TRUE(client->Forward("s", "f2", 12));
                      client->Publish("s", 1, false, "p1");
                      EXPECT_TRUE(client->Forward("s", "f3", 13));
                    })
                    .Then([&](MqttPeer& peer) -> asio::awaitable<void> {
                      auto readOp = ReadPublishes(peer, 4, 5s);
                      firstRound = co_await std::move(readOp);
                      if (firstRound.size() != 4) co_return;
                      // f3 and f1 acknowledged, out of order; f2 and p1 not.
                      auto ackOp = peer.Send(AckBytes(PacketType::Puback, firstRound[3].id) +
                                             AckBytes(PacketType::Puback, firstRound[0].id));
                      co_await std::move(ackOp);
                    })
                    .Wait(20ms)
                    .Close());
  broker.Expect(Accepted().Then([&](MqttPeer& peer) -> asio::awaitable<void> {
    auto readOp = ReadPublishes(peer);
    secondRound = co_await std::move(readOp);
    // The tracked messages' packet ids went back with the lost connection: an
    // acknowledgement for f2's old id now belongs to no tracked message.
    if (firstRound.size() < 2) co_return;
    auto lateOp = peer.Send(AckBytes(PacketType::Puback, firstRound[1].id));
    co_await std::move(lateOp);
    auto afterOp = Sleep(50ms);
    co_await std::move(afterOp);
  }));
  StartClient([&](ClientOptions& o) {
    o.onAcknowledged = [&](uint64_t token) { acknowledged.push_back(token); };
  });
  ASSERT_TRUE(loop.RunUntil([&] { return broker.ClosedAt(0).has_value(); }));
  ASSERT_TRUE(loop.RunUntil([&] { return client->state() == State::Reconnecting; }));
  // Reconnecting: a tracked message finds no connection and is dropped, while a
  // publication waits in the session's store.
  whileDown = client->Forward("s", "f4", 14);
  client->Publish("s", 1, false, "p2");
  holdAttempts = false;
  ASSERT_TRUE(RunScripts());

  EXPECT_EQ(Payloads(firstRound), (std::vector<std::string>{"f1", "f2", "p1", "f3"}));
  EXPECT_EQ(acknowledged, (std::vector<uint64_t>{13, 11}));
  EXPECT_TRUE(whileDown);  // dropped for want of a connection, not refused
  // Only what Publish stored goes out again; f2 and f4 are their sender's to send.
  EXPECT_EQ(Payloads(secondRound), (std::vector<std::string>{"p1*", "p2"}));
  for (const auto& frame : secondRound) EXPECT_NE(frame.id, 0);
}

TEST_F(Forward, ATrackedMessageThatCanNeverBeSentIsRefused) {
  std::vector<Received> received;
  std::vector<bool> results;
  broker.Expect(
      Accepted()
          .Wait(20ms)
          .Do([&] {
            results = {client->Forward("", "empty topic", 1), client->Forward("s/#", "wildcard", 2),
                       client->Forward("s", "token 0", 0), client->Forward("s", "fine", 3)};
          })
          .Then([&](MqttPeer& peer) -> asio::awaitable<void> {
            auto readOp = ReadPublishes(peer);
            received = co_await std::move(readOp);
          }));
  StartClient();
  ASSERT_TRUE(RunScripts());
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(Payloads(received), (std::vector<std::string>{"fine"}));
}

}  // namespace
}  // namespace ahu::testing
