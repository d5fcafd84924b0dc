#pragma once
// An MQTT 3.1.1 client on the gateway's io_context.
//
// What the client guarantees its users (the cloud link, nimbra-sdk/v2). Everything runs
// on the io thread: call Start, Publish, Disconnect and state() there only (the client
// holds no locks).
//
//  - Start(): makes the first connection and keeps the session: on a failed first
//    connection it retries with the reconnection waits (calling onAttemptFailed with the
//    error text each time); after a loss it reconnects. Waits before attempts: the first
//    at once, then retryFirst doubling to retryMax after each failed one; every accepted
//    CONNACK starts them over, so the attempt after a loss goes at once. Sessions lost
//    within Timings::stableSession space the attempts after them (retryFirst between
//    starts, doubling up to spacingMax; schedule.h). Before every attempt `credentials` is
//    awaited. A refused CONNECT (or no valid CONNACK) before any version has been
//    accepted is retried once at once as MQTT 3.1 ("MQIsdp", level 3) on a new
//    connection, without asking for credentials again; afterwards every attempt uses the
//    accepted version. The state stays Connecting until the first connection is
//    accepted. A second Start, or a Start after Disconnect, does nothing.
//  - onConnect, onConnectionLost, onAttemptFailed and onWarning run on tasks of their own
//    (posted), never inside a client operation; none of them runs once Disconnect has
//    been called. onAttempt runs in the connect loop, as an attempt begins (its
//    credentials not yet asked for); it must not call into the client.
//  - Incoming PUBLISH, whatever its topic: `onMessage` is awaited one message at a time in
//    arrival order; the PUBACK (QoS 1) goes out after it returns, on the connection the
//    message came on (none if that connection has gone). Reading and keep-alive go on
//    while it runs, whatever waits. QoS 2 is taken as at-least-once: PUBREC after the
//    handler, PUBCOMP for PUBREL. Messages waiting behind the one in hand are bounded by
//    maxQueuedMessages and maxQueuedBytes whatever their QoS (one message that finds none
//    waiting is always taken), since a broker may ignore any window: a message over the
//    bound is dropped (onIncomingDropped, QueueFull) and, QoS 1 and 2, acknowledged in
//    its turn all the same, so the session goes on. A PUBLISH larger than
//    maxIncomingPacket is skipped as it streams in, never buffered whole, reported
//    (TooLarge) and acknowledged in its turn (QoS 1 and 2) without reaching onMessage;
//    any other packet that large ends the connection, and so does a broker with more
//    QoS 1 and 2 messages unacknowledged than there are packet ids (65535).
//    Disconnect cancels a handler still running; any other exception escaping a handler
//    (std::bad_alloc included) counts as a failed handler: warned about, the message
//    acknowledged as any handled one, the next one taken.
//  - Publish(): QoS 1 messages are kept in the session's store until their PUBACK: while
//    connecting (first connection not yet made), connected or reconnecting alike; they go
//    out in publication order once a connection is up, each under a packet id given as it
//    is sent. At most maxInflight are out under an id at once; the rest wait their turn.
//    After a reconnection the unacknowledged ones go out again first, in order, marked
//    DUP if they went out before. The store holds at most maxStoredBytes of packets: over
//    it the oldest messages are dropped (with a connection up, only those not yet sent on
//    it) and counted. QoS 0: sent when connected, else dropped. Not started, or
//    disconnected: dropped. QoS 2 is sent as QoS 1. Topics a broker would answer by
//    closing the connection (empty, '+', '#', NUL, longer than 65535 bytes) are dropped.
//    Never blocks; never reports the outcome to the caller.
//  - Forward(): a tracked QoS 1 message, for a sender that keeps its messages itself and
//    sends them again after a reconnection (the on-disk store's forwarder). Sent only
//    while connected (otherwise dropped at once), under a packet id as Publish's are,
//    behind what Publish stored before it; on its PUBACK `onAcknowledged(token)` runs. It
//    is not kept across a lost connection: neither sent again after the reconnection nor
//    counted against maxStoredBytes (its sender bounds how many are out). Returns false
//    only for a message that can never be sent (a topic as above, a packet too large);
//    true when it went out or was dropped for want of a connection. Tokens are not 0.
//  - Tags: Publish and Forward take a tag (0 to 255, the caller's own meaning) that comes
//    back in onPublishAcknowledged at the message's PUBACK and in onPublishDropped when a
//    Publish message is dropped (not started or disconnected, QoS 0 without a connection:
//    NotConnected; over maxStoredBytes: StoreFull). Both run where the event happens (the
//    reader task, Publish), not posted; they must not call into the client.
//  - onAcknowledged runs on the reader task, at the PUBACK (not posted: one call per
//    message); it may call Publish and Forward.
//  - onWarning: one line about events that may come in floods, at most one per kind per
//    Timings::warningEvery (store drops: per storeDropWarningEvery), the first at once,
//    each with the count since the line before and in all: messages dropped at the
//    queue's bound, packets skipped for their size, handlers that threw, messages the
//    store dropped. onIncomingDropped runs on the reader task for each message dropped
//    (not posted); it must not call into the client.
//  - Disconnect(): if connected, DISCONNECT with the grace of Timings::disconnectGrace for
//    the hand-over and as much again for the sending; stops every task of the client and
//    closes the connection; onConnectionLost is not called for it. It does not wait for
//    a `credentials` call under way; no attempt follows that call. Calling it again, or
//    before Start, is harmless.
//  - Error texts (onAttemptFailed, onConnectionLost) are the client's own, e.g.
//    "connection refused: not authorized", "no CONNACK within 10000 ms",
//    "no PINGRESP within 10000 ms", "connection closed by the broker",
//    "connect host:port: Connection refused", "connect host:port: timed out after 30000 ms".
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mqtt/message.h"
#include "base/mqtt/timings.h"

namespace asio {
class io_context;
}

namespace ahu::mqtt {

struct Credentials {
  std::string username;
  std::string password;  // left out of CONNECT when empty
};

struct TlsFiles {
  std::string certFile;  // client certificate, PEM
  std::string keyFile;   // its private key, PEM
};

enum class State { NotConnected, Connecting, Connected, Reconnecting, Disconnected };
// "not connected", "connecting", "connected", "reconnecting", "disconnected".
const char* StateName(State state);
enum class PublishDrop { NotConnected, StoreFull };
// Why an incoming message did not reach onMessage.
enum class IncomingDrop { QueueFull, TooLarge };

struct ClientOptions {
  std::string host;
  uint16_t port = 1883;
  bool tls = false;  // verify the broker against the trusted certificates and its host name
  TlsFiles tlsFiles;
  std::string clientId;
  Timings timings;
  std::function<asio::awaitable<Credentials>()> credentials;
  std::function<void()> onAttempt;  // before every connection attempt, inline (not posted)
  std::function<void()> onConnect;  // after every accepted CONNECT
  std::function<void(const std::string& error)> onConnectionLost;  // a session that was up broke
  std::function<void(const std::string& error)> onAttemptFailed;   // first connection not yet made
  std::function<void(const std::string& text)> onWarning;          // rate-limited, see above
  std::function<asio::awaitable<void>(Message)> onMessage;
  std::function<void(uint64_t token)> onAcknowledged;      // a Forward message's PUBACK
  std::function<void(uint8_t tag)> onPublishAcknowledged;  // see Tags
  std::function<void(uint8_t tag, PublishDrop reason)> onPublishDropped;  // see Tags
  std::function<void(IncomingDrop reason)> onIncomingDropped;             // see onWarning

  // TLS: a CA bundle (PEM) that the broker is verified against instead of the system's
  // trusted certificates, e.g. a private CA; empty for the system's.
  std::string caFile;
  // Remaining length of the largest broker packet taken whole; a PUBLISH beyond it is
  // skipped, any other packet beyond it ends the connection as malformed.
  std::size_t maxIncomingPacket = std::size_t{16} << 20;
  // Incoming messages of any QoS waiting behind the one being handled (topic and payload
  // bytes).
  std::size_t maxQueuedMessages = 1000;
  std::size_t maxQueuedBytes = std::size_t{32} << 20;
  // The session's store of QoS 1 messages not yet acknowledged: bytes of their packets,
  // and how many may be out under a packet id at once (1 to 65535).
  std::size_t maxStoredBytes = std::size_t{256} << 20;
  std::size_t maxInflight = 65535;
};

class Client {
 public:
  // Throws std::runtime_error with the loader's text when the TLS files cannot be loaded.
  static std::shared_ptr<Client> Create(asio::io_context& io, ClientOptions options);
  virtual ~Client() = default;

  virtual void Start() = 0;
  // The topic and payload are copied once, into the packet that the session keeps.
  virtual void Publish(std::string_view topic, uint8_t qos, bool retain, std::string_view payload,
                       uint8_t tag = 0) = 0;
  virtual bool Forward(std::string_view topic, std::string_view payload, uint64_t token,
                       uint8_t tag = 0) = 0;
  virtual asio::awaitable<void> Disconnect() = 0;
  virtual State state() const = 0;
  // Messages in the session's store: waiting to be sent or sent and not yet acknowledged.
  virtual std::size_t StoredMessages() const = 0;
};

}  // namespace ahu::mqtt
