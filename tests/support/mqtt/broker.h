#pragma once
// A scripted MQTT 3.1.1 broker on loopback for the tests of an MQTT client. What it does
// on each connection is data: a Script of steps (expect this packet, answer with that,
// wait this long, close), one per connection in the order they come; connections beyond
// the scripts get the standard session (SetConnack, Serve). It records every packet it
// receives, with the time, and delivers what a test hands it. No subscriptions: what the
// test sends goes to the session being served.
//
// It runs on the test's io_context (on simulated time with the client under test), or on
// a thread of its own (BrokerThread) for a client that runs on another thread; its
// records may be read from any thread.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp/clock.h"
#include "tests/support/mqtt/frames.h"
#include "tests/support/mqtt/peer.h"

namespace ahu::testing {

class ScriptedBroker;

// What the broker does on one connection, step by step. After the last step it keeps the
// connection, records what arrives and answers only PINGREQ, until the client closes it.
class Script {
 public:
  using Duration = tcp::Clock::duration;
  using Check = std::function<void(const MqttFrame&)>;

  // The next packet is of `type`; `check` looks at it. PINGREQs that come first are
  // answered, unless a PINGREQ is what is expected. Anything else, or the end of the
  // connection, fails the test and ends the script.
  Script& Expect(PacketType type, Check check = {});
  Script& Reply(std::string bytes);
  // Waits, then goes on with the next step.
  Script& Wait(Duration time);
  // The broker closes the connection; the script ends.
  Script& Close();
  // The client closes the connection (within `limit`, or the test fails); what comes
  // before is recorded, PINGREQ answered.
  Script& ExpectClosed(Duration limit = std::chrono::minutes(30));
  // Calls `fn` at this point of the exchange (to publish from the client, say).
  Script& Do(std::function<void()> fn);
  // The rest of the connection by hand.
  Script& Then(std::function<asio::awaitable<void>(MqttPeer&)> fn);
  // The standard session from here on: QoS 1 and 2 messages acknowledged (PUBACK,
  // PUBREC; PUBREL answered with PUBCOMP), PINGREQ answered, DISCONNECT ends it; what the
  // test hands to ScriptedBroker::Send goes out on it.
  Script& Serve();

 private:
  friend class ScriptedBroker;
  struct Step {
    enum class Kind { Expect, Reply, Wait, Close, ExpectClosed, Do, Then, Serve };
    Kind kind{};
    PacketType type{};
    Check check{};
    std::string bytes{};
    Duration time{};
    std::function<void()> fn{};
    std::function<asio::awaitable<void>(MqttPeer&)> then{};
  };
  std::vector<Step> steps_;
};

struct BrokerEvent {
  enum class Kind { Accepted, Received, ClosedByClient, ClosedByBroker };
  Kind kind;
  int connection;  // counted from 0, in the order of the accepts
  tcp::Clock::time_point at;
  MqttFrame frame;  // Received only
};

struct BrokerOptions {
  bool ipv6 = false;   // listen on ::1 instead of 127.0.0.1
  uint16_t port = 0;   // 0: a free one
  bool listen = true;  // false: bound only, connections refused until Listen()
};

class ScriptedBroker {
 public:
  explicit ScriptedBroker(asio::io_context& io, BrokerOptions options = {});
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:<port>" or "[::1]:<port>", as a platform would hand it out.
  std::string Address() const;

  // Takes connections from now on (made with listen = false, or after StopListening: on
  // the same port again).
  void Listen();
  // Refuses every connection from now on, until Listen; those already made go on.
  void StopListening();
  // Stops listening and closes every connection.
  void Close();

  // The script for the next connection that has none yet.
  ScriptedBroker& Expect(Script script);
  // The standard session's CONNACK code for the n-th CONNECT it answers (from 0); 0 by
  // default.
  void SetConnack(std::function<uint8_t(int n)> code);
  // Whether the standard session closes the connection right after accepting the n-th
  // CONNECT (as a broker does when another client connects under the same id).
  void SetDropAfterConnack(std::function<bool(int n)> drop);

  // Delivers a message on the session being served (QoS 1 and 2 with packet ids 1, 2, ...);
  // false when no session is being served.
  bool Send(const std::string& topic, const std::string& payload, int qos = 1);
  // Closes the session being served without DISCONNECT, as a failing network would.
  void DropConnection();

  // ---- what happened ----
  std::vector<BrokerEvent> Events() const;
  // The frames received on connection `n` (every connection when n < 0), oldest first.
  std::vector<BrokerEvent> Received(int n = -1) const;
  // When the n-th connection ended (nothing while it is open).
  std::optional<tcp::Clock::time_point> ClosedAt(int n) const;
  int Connections() const;
  std::vector<ConnectInfo> Connects() const;
  std::vector<tcp::Clock::time_point> ConnectTimes() const;
  std::vector<PublishInfo> Publishes() const;
  int Count(PacketType type) const;
  int Disconnects() const { return Count(PacketType::Disconnect); }
  int Subscribes() const { return Count(PacketType::Subscribe); }
  // Whether every connection given a script has come and finished it.
  bool ScriptsDone() const;

 private:
  friend class BrokerThread;
  struct State;
  // Runs `fn` on the broker's io_context: at once when called there (or when the broker
  // has no thread of its own), else posted there, waiting for it.
  template <class F>
  auto onBroker(F fn) -> decltype(fn());

  std::shared_ptr<State> s_;
};

// A scripted broker on an io_context of its own thread.
class BrokerThread {
 public:
  explicit BrokerThread(BrokerOptions options = {});
  ~BrokerThread();
  ScriptedBroker& operator*() { return *broker_; }
  ScriptedBroker* operator->() { return broker_.get(); }

 private:
  asio::io_context io_;
  std::unique_ptr<ScriptedBroker> broker_;
  std::shared_ptr<void> work_;  // keeps io_ running until the end
  std::thread thread_;
};

}  // namespace ahu::testing
