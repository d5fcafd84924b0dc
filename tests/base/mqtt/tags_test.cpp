// The publisher's tags, against the scripted broker on simulated time: each comes back
// once, at its message's PUBACK or at its drop with the reason; and the hooks of
// connection attempts and losses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/base/mqtt/client_fixture.h"

namespace ahu::testing {
namespace {

using mqtt::PublishDrop;

// Runs a client against scripted broker connections and compares, in order, the tags its callbacks
// hand back. Each test queues the expected connections on the broker, starts the client, and
// drives simulated time until the state or tags it waits for appear. The results collect in a Tags
// local to the test, filled by callbacks that Recording puts into the options, so this has to
// happen before the client is created.
struct Tags {
  std::vector<uint8_t> acknowledged;
  std::vector<std::pair<uint8_t, PublishDrop>> dropped;
};

// The installed callbacks hold a reference to `tags`, not a copy, so it must be alive whenever the
// client calls them.
std::function<void(ClientOptions&)> Recording(Tags& tags) {
  return [&tags](ClientOptions& o) {
    o.onPublishAcknowledged = [&tags](uint8_t tag) { tags.acknowledged.push_back(tag); };
    o.onPublishDropped = [&tags](uint8_t tag, PublishDrop why) {
      tags.dropped.emplace_back(tag, why);
    };
  };
}

using TagTest = ClientWithBroker;

TEST_F(TagTest, ComeBackAtTheAcknowledgementOrTheDrop) {
  Tags tags;
  // The client is created here by hand, with Start left for later, so that tag 7 can be published
  // in between.
  ClientOptions options = RecordingOptions(broker.Port(), rec);
  Recording(tags)(options);
  client = Client::Create(io, std::move(options));
  client->Publish("s", 1, false, "before Start", 7);  // no session: dropped
  broker.Expect(Accepted()
                    .Do([&] {
                      client->Publish("s", 1, false, "a", 1);
                      client->Publish("s", 1, false, "b", 2);
                      client->Publish("s", 1, false, "c", 3);
                    })
                    .Then([&](MqttPeer& peer) -> asio::awaitable<void> {
                      // b and c are acknowledged, a never is on this connection.
                      std::string acks;
                      // All three publishes are read before anything is acknowledged; a missing
                      // frame ends the script early.
                      for (int i = 0; i < 3; ++i) {
                        auto frameOp = NextFrame(peer);
                        auto frame = co_await std::move(frameOp);
                        if (!frame) co_return;
                        const auto p = ParsePublish(*frame);
                        // Matched by payload, since the packet ids are the client's choice.
                        if (p && (p->payload == "b" || p->payload == "c")) {
                          acks += AckBytes(PacketType::Puback, p->packetId);
                        }
                      }
                      // Both PUBACKs go out in one send, b's before c's if the publishes came in
                      // that order, hence 2 before 3 below.
                      auto ackOp = peer.Send(acks);
                      co_await std::move(ackOp);
                    })
                    .Wait(1s)
                    .Close());
  // a goes out again and is acknowledged; a QoS 0 message while reconnecting is dropped.
  broker.Expect(Accepted().Then([&](MqttPeer& peer) -> asio::awaitable<void> {
    auto frameOp = NextFrame(peer);
    auto frame = co_await std::move(frameOp);
    if (!frame) co_return;
    // The id comes from the frame just read, so the script needn't know which one the resend
    // carries.
    auto ackOp = peer.Send(AckBytes(PacketType::Puback, ParsePublish(*frame)->packetId));
    co_await std::move(ackOp);
  }));
  client->Start();
  ASSERT_TRUE(loop.RunUntil([&] { return tags.acknowledged.size() == 2; }, 1min));
  // Tag 5 has to be published between the loss and the next session, so this waits for the state,
  // not just for the two acknowledgements.
  ASSERT_TRUE(loop.RunUntil([&] { return client->state() == State::Reconnecting; }, 1min));
  client->Publish("s", 0, false, "qos 0, no connection", 5);
  ASSERT_TRUE(RunScripts());
  // The script is finished once its PUBACK is sent; the client may still have to read it.
  ASSERT_TRUE(loop.RunUntil([&] { return tags.acknowledged.size() == 3; }, 1min));
  Disconnect();
  client->Publish("s", 1, false, "after Disconnect", 6);

  EXPECT_EQ(tags.acknowledged, (std::vector<uint8_t>{2, 3, 1}));
  using Drop = std::pair<uint8_t, PublishDrop>;
  // In the order of the calls. Tag 1 is absent: losing the connection doesn't drop a QoS 1 message
  // already taken on.
  EXPECT_EQ(tags.dropped, (std::vector<Drop>{{7, PublishDrop::NotConnected},
                                             {5, PublishDrop::NotConnected},
                                             {6, PublishDrop::NotConnected}}));
  // The first connection and the reconnect; only the broker's close counts as a loss, not
  // Disconnect.
  EXPECT_EQ(rec.attempts, 2);
  EXPECT_EQ(rec.lost.size(), 1u);
}

// Over the byte bound the oldest go, each with its tag, and the store's size follows.
TEST_F(TagTest, DroppedForAFullStoreWithTheirTags) {
  Tags tags;
  // "m0" to "m4" are equally long, so one encoded packet gives the size of each and the bound
  // below fits exactly three.
  const std::size_t packetSize = PublishBytes("s", "m0", 1, 1).size();
  broker.Expect(Accepted().Close());
  broker.Expect(Accepted());
  auto tweak = Recording(tags);
  StartClient([&](ClientOptions& o) {
    tweak(o);
    o.maxStoredBytes = 3 * packetSize;
  });
  ASSERT_TRUE(loop.RunUntil([&] { return client->state() == State::Reconnecting; }, 1min));
  // Tags 10 to 14: m3 pushes out m0 (10) and m4 pushes out m1 (11), leaving 12 to 14 stored.
  for (uint8_t i = 0; i < 5; ++i) {
    client->Publish("s", 1, false, "m" + std::to_string(i), static_cast<uint8_t>(10 + i));
  }
  EXPECT_EQ(client->StoredMessages(), 3u);
  using Drop = std::pair<uint8_t, PublishDrop>;
  EXPECT_EQ(tags.dropped,
            (std::vector<Drop>{{10, PublishDrop::StoreFull}, {11, PublishDrop::StoreFull}}));
  EXPECT_TRUE(tags.acknowledged.empty());
}

// A tracked message's tag comes back with its token.
TEST_F(TagTest, ForwardedMessagesGiveBackTheirTagToo) {
  Tags tags;
  std::vector<uint64_t> tokens;
  broker.Expect(Accepted()
                    .Do([&] { EXPECT_TRUE(client->Forward("s", "f", 41, 3)); })
                    .Then([&](MqttPeer& peer) -> asio::awaitable<void> {
                      auto frameOp = NextFrame(peer);
                      auto frame = co_await std::move(frameOp);
                      if (!frame) co_return;
                      auto ackOp =
                          peer.Send(AckBytes(PacketType::Puback, ParsePublish(*frame)->packetId));
                      co_await std::move(ackOp);
                    }));
  auto tweak = Recording(tags);
  StartClient([&](ClientOptions& o) {
    tweak(o);
    o.onAcknowledged = [&tokens](uint64_t token) { tokens.push_back(token); };
  });
  ASSERT_TRUE(RunScripts());
  // Waits for the token alone, so the tag must have come back by then as well.
  ASSERT_TRUE(loop.RunUntil([&] { return !tokens.empty(); }, 1min));
  EXPECT_EQ(tokens, (std::vector<uint64_t>{41}));
  EXPECT_EQ(tags.acknowledged, (std::vector<uint8_t>{3}));
  EXPECT_EQ(client->StoredMessages(), 0u);
}

}  // namespace
}  // namespace ahu::testing
