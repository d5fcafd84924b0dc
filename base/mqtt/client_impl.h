#pragma once
// The client behind the Client interface. Everything runs on the io thread: the public
// operations are called there and the tasks run there, so the state below needs no lock.
//
// Tasks, each holding a shared_ptr to the client so that it outlives them:
//  - connect loop (connect.cpp): attempts, waits between them, the session while it is up;
//  - reader, per connection (dispatch.cpp): hands PUBLISH to the inbox, PUBACK to the store;
//  - dispatcher (dispatch.cpp): awaits onMessage for one inbox message at a time, then
//    queues its acknowledgement on the connection it came from;
//  - writer and keep-alive, per connection (connection.cpp);
//  - a short task for each run of onConnect, onConnectionLost, onAttemptFailed and
//    onWarning, and a timer per kind of warning that holds back a line (warnings.cpp).
// Disconnect sets `stopped_` and cancels whatever each of them waits on.
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mqtt/client.h"
#include "base/mqtt/codec.h"
#include "base/mqtt/connection.h"
#include "base/mqtt/rate_limit.h"
#include "base/mqtt/store.h"
#include "base/tcp/timer.h"

namespace asio::ssl {
class context;
}

namespace ahu::mqtt {

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(const asio::any_io_executor& ex, ClientOptions options,
             std::shared_ptr<asio::ssl::context> tls);

  void Start() override;
  void Publish(std::string_view topic, uint8_t qos, bool retain, std::string_view payload,
               uint8_t tag) override;
  bool Forward(std::string_view topic, std::string_view payload, uint64_t token,
               uint8_t tag) override;
  asio::awaitable<void> Disconnect() override;
  State state() const override { return state_; }
  std::size_t StoredMessages() const override { return store_.Size(); }

 private:
  // What came of writing a CONNECT on a new network connection.
  struct Exchanged {
    bool opened = false;                  // the network connection was made
    std::optional<codec::Packet> answer;  // the first packet that came back
    std::string error;                    // why none did (or why none was opened)
  };
  struct Incoming {
    Message message;
    uint8_t qos = 0;
    uint16_t packetId = 0;
    bool skipped = false;            // too large: acknowledged in its turn, not handled
    std::size_t bytes = 0;           // topic and payload, as counted against the bound
    std::weak_ptr<Connection> from;  // the acknowledgement goes back on this connection
  };
  // Kinds of event that may come in floods, each with its own rate-limited line.
  enum class Event : std::size_t { QueueFull, Skipped, HandlerFailed, StoreFull };
  struct EventLine {
    EventLine(const asio::any_io_executor& ex, RateLimitedCount::Duration period)
        : count(period), timer(tcp::ContextExecutor(ex)) {}
    RateLimitedCount count;
    tcp::Timer timer;  // wakes up for what a period held back
    bool armed = false;
    std::string last;  // about the latest event
  };

  // connect.cpp
  asio::awaitable<void> connectLoop(std::shared_ptr<ClientImpl> self);
  asio::awaitable<std::string> attempt();
  asio::awaitable<Exchanged> exchangeConnect(const std::string& connect);
  asio::awaitable<std::string> runSession(std::shared_ptr<Connection> conn);
  void report(void (ClientImpl::*call)(const std::string&), std::string text);
  void callConnectionLost(const std::string& error);
  void callAttemptFailed(const std::string& error);
  void callWarning(const std::string& text);

  // client.cpp
  void sendPending(Connection& conn);
  void dropped(uint8_t tag, PublishDrop reason) {
    if (options_.onPublishDropped) options_.onPublishDropped(tag, reason);
  }

  // warnings.cpp
  void note(Event event, std::string last, uint64_t n = 1);
  void noteHandlerFailure(std::exception_ptr e) noexcept;
  void emitLine(Event event);
  std::string lineText(Event event, uint64_t n, uint64_t total, const std::string& last) const;

  // dispatch.cpp
  asio::awaitable<void> readLoop(std::shared_ptr<ClientImpl> self,
                                 std::shared_ptr<Connection> conn);
  asio::awaitable<void> dispatchLoop(std::shared_ptr<ClientImpl> self);
  bool inboxTakes(std::size_t bytes) const;
  void queueIncoming(Incoming in);
  // A message not handed to onMessage: reported, and (QoS 1 and 2) acknowledged in its
  // turn. False when the broker has more unacknowledged messages out than it has packet
  // ids, a broken protocol: the connection is ended.
  bool dropIncoming(uint8_t qos, uint16_t packetId, const std::shared_ptr<Connection>& conn,
                    IncomingDrop reason);
  void acknowledge(const Incoming& in);

  void stopTasks();

  asio::any_io_executor ex_;
  ClientOptions options_;
  std::shared_ptr<asio::ssl::context> tls_;
  State state_ = State::NotConnected;
  bool stopped_ = false;
  std::optional<codec::Version> accepted_;  // once set, every attempt uses it
  Store store_;
  std::shared_ptr<Connection> conn_;  // the connection being opened, or the one up
  tcp::Timer retryTimer_;

  std::deque<Incoming> inbox_;
  std::size_t inboxHeld_ = 0;       // entries that carry a message for onMessage
  std::size_t inboxBytes_ = 0;      // their topics and payloads
  std::size_t unacknowledged_ = 0;  // QoS 1 and 2 entries and the one in hand: acks owed
  tcp::Timer inboxWake_;            // the idle dispatcher waits here; cancel() wakes it
  bool dispatcherIdle_ = false;
  asio::cancellation_signal dispatchCancel_;  // ends a handler still running at Disconnect

  std::vector<EventLine> events_;  // indexed by Event
};

}  // namespace ahu::mqtt
