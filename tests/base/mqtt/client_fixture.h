#pragma once
// A client under test on an io_context of its own, with what its callbacks recorded, and,
// with ClientWithBroker, the scripted broker it talks to on the same io_context. The
// broker may instead be a real mosquitto (tests/base/mqtt/mosquitto), on real time.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mqtt/client.h"
#include "tests/support/mqtt/broker.h"
#include "tests/support/run.h"

namespace ahu::testing {

using mqtt::Client;
using mqtt::ClientOptions;
using mqtt::Credentials;
using mqtt::Message;
using mqtt::State;
using mqtt::Timings;

// What a client reported, in order, with the time of each event.
struct Recorder {
  int attempts = 0;  // onAttempt calls
  int credentialsCalls = 0;
  int connects = 0;
  std::vector<std::string> lost;
  std::vector<std::string> attemptFailures;
  std::vector<Message> messages;
  std::vector<Clock::time_point> credentialsTimes;
  std::vector<std::string> warnings;
  std::vector<Clock::time_point> warningTimes;
  Credentials credentials{"ff", "0a1b"};
  // Awaited in every credentials call when set (a test can hold attempts back).
  std::function<asio::awaitable<void>()> credentialsGate;
  // Awaited for every message when set.
  std::function<asio::awaitable<void>(const Message&)> handler;
};

// Options for a client of the broker on 127.0.0.1:`port` that reports into `recorder`,
// with the given durations.
inline ClientOptions RecordingOptions(uint16_t port, Recorder& r, Timings timings = {}) {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.clientId = "ff";
  o.timings = timings;
  o.credentials = [&r]() -> asio::awaitable<Credentials> {
    ++r.credentialsCalls;
    r.credentialsTimes.push_back(Clock::now());
    if (r.credentialsGate) {
      auto gate = r.credentialsGate();
      co_await std::move(gate);
    }
    co_return r.credentials;
  };
  o.onAttempt = [&r] { ++r.attempts; };
  o.onConnect = [&r] { ++r.connects; };
  o.onConnectionLost = [&r](const std::string& e) { r.lost.push_back(e); };
  o.onAttemptFailed = [&r](const std::string& e) { r.attemptFailures.push_back(e); };
  o.onWarning = [&r](const std::string& text) {
    r.warnings.push_back(text);
    r.warningTimes.push_back(Clock::now());
  };
  o.onMessage = [&r](Message m) -> asio::awaitable<void> {
    r.messages.push_back(m);
    if (r.handler) {
      auto handle = r.handler(m);
      co_await std::move(handle);
    }
  };
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  void StartClientOn(uint16_t port, const std::function<void(ClientOptions&)>& tweak,
                     Timings timings = {}) {
    ClientOptions options = RecordingOptions(port, rec, timings);
    if (tweak) tweak(options);
    client = Client::Create(io, std::move(options));
    client->Start();
  }

  // Disconnects and returns how long Disconnect took.
  Clock::duration Disconnect() {
    const auto start = Clock::now();
    auto done = loop.Spawn(client->Disconnect());
    EXPECT_TRUE(loop.RunUntil([&] { return *done; }, std::chrono::seconds(3)));
    return Clock::now() - start;
  }

  void TearDown() override {
    if (client && client->state() != State::Disconnected) Disconnect();
    loop.RunFor(std::chrono::milliseconds(20));  // the client's tasks wind down
  }

  asio::io_context io;
  Loop loop{io};
  Recorder rec;
  std::shared_ptr<Client> client;
};

// The next frame that is not a PINGREQ; pings on the way are answered and counted.
inline asio::awaitable<std::optional<MqttFrame>> NextFrame(
    MqttPeer& peer, int* pings = nullptr, Clock::duration timeout = std::chrono::minutes(5)) {
  for (;;) {
    auto readOp = peer.Read(timeout);
    std::optional<MqttFrame> frame = co_await std::move(readOp);
    if (!frame || frame->type() != PacketType::Pingreq) co_return frame;
    if (pings) ++*pings;
    auto sendOp = peer.Send(PingrespBytes());
    co_await std::move(sendOp);
  }
}

// A client with the production durations against the scripted broker, on simulated time.
class ClientWithBroker : public ClientTest {
 protected:
  void StartClient(const std::function<void(ClientOptions&)>& tweak = {}, uint16_t port = 0) {
    StartClientOn(port ? port : broker.Port(), tweak);
  }

  // A check for an expected CONNECT: notes how many credentials calls came before it.
  Script::Check NoteCredentials() {
    return [this](const MqttFrame&) { credentialsAtConnect.push_back(rec.credentialsCalls); };
  }
  // CONNECT (noted), accepted, then the standard session.
  Script Accept() {
    return Script().Expect(PacketType::Connect, NoteCredentials()).Reply(ConnackBytes(0)).Serve();
  }
  // CONNECT (noted), accepted; the rest as the script goes on.
  Script Accepted() {
    return Script().Expect(PacketType::Connect, NoteCredentials()).Reply(ConnackBytes(0));
  }

  // Runs until every script given to the broker has been played to its end.
  bool RunScripts(Clock::duration limit = std::chrono::minutes(10)) {
    return loop.RunUntil([&] { return broker.ScriptsDone(); }, limit);
  }

  void TearDown() override {
    ClientTest::TearDown();
    broker.Close();
    loop.RunFor(std::chrono::milliseconds(20));
  }

  ScriptedBroker broker{io};
  std::vector<int> credentialsAtConnect;  // credentials calls made by each noted CONNECT
};

}  // namespace ahu::testing
