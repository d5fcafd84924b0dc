// The client against a real mosquitto broker: what the broker sees of CONNECT, QoS 1
// publications reaching a subscriber, the broker going away and coming back, Disconnect,
// and TLS with certificate and host name checks.
#include "tools/support-cpp/mosquitto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/mqtt/client.h"
#include "tests/base/mqtt/client_fixture.h"
#include "tools/support-cpp/certificates.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {
namespace {

using support::Mosquitto;
using support::MosquittoOptions;
using support::RunCommand;
using support::WriteFile;
using ::testing::HasSubstr;

// Durations shrunk so that a whole session's life takes a fraction of a second of real
// time; 1 s goes out as the keep-alive in CONNECT, which a real broker accepts.
Timings FastTimings() {
  Timings t;
  t.keepAlive = 1s;
  t.keepAliveCheck = 50ms;
  t.pingLimit = 300ms;
  t.connectTimeout = 1s;
  t.connackTimeout = 300ms;
  t.retryFirst = 50ms;
  t.retryMax = 200ms;
  return t;
}

// Fixture that pairs the client under test with a broker of its own and, when needed, a
// hand-written subscriber. StartBroker has to come before StartClient and Subscribe, which both
// ask the broker for its port, and Subscribe before Receive, which reads from the connection it
// leaves behind.
class ClientWithMosquitto : public ClientTest {
 protected:
  void SetUp() override {
    if (!Mosquitto::Available()) GTEST_SKIP() << "mosquitto is not installed";
  }

  void StartBroker(MosquittoOptions setup = {}) {
    broker = std::make_unique<Mosquitto>(std::move(setup));
    ASSERT_TRUE(broker->Start());
  }

  void StartClient(const std::function<void(ClientOptions&)>& tweak = {}) {
    StartClientOn(broker->Port(), tweak, FastTimings());
  }

  bool LogHas(const std::string& text, std::chrono::milliseconds timeout = 2s) {
    // The broker is a separate process, so its log line may appear later than the effect the
    // client sees; the log is therefore read again until the text is there or the time is up.
    return loop.RunUntil([&] { return broker->Log().find(text) != std::string::npos; }, timeout);
  }

  // Connects a hand-written subscriber to topic "s" (QoS 1); false when it failed.
  bool Subscribe(const std::string& user = "", const std::string& password = "") {
    bool ok = false;
    // The coroutine goes on using the lambda's captures after it first suspends, so the lambda
    // needs a name and a life beyond the call that starts it.
    auto task = [&]() -> asio::awaitable<void> {
      auto connectOp = MqttPeer::Connect(io.get_executor(), broker->Port());
      subscriber = co_await std::move(connectOp);
      if (!subscriber) co_return;
      // CONNECT and SUBSCRIBE go out in one write, which MQTT allows before CONNACK has come; the
      // two replies are then read in that order.
      auto sendOp =
          subscriber->Send(ConnectBytes("sub", 60, user, password) + SubscribeBytes(1, "s", 1));
      co_await std::move(sendOp);
      auto connackOp = subscriber->Read(3s);
      auto connack = co_await std::move(connackOp);
      auto subackOp = subscriber->Read(3s);
      auto suback = co_await std::move(subackOp);
      // Two zero bytes in CONNACK mean no stored session and return code 0, accepted. The explicit
      // length is needed because a plain "\0\0" literal would make an empty string.
      ok = connack && connack->body == std::string("\0\0", 2) && suback &&
           suback->type() == PacketType::Suback;
    };
    auto done = loop.Spawn(task());
    // The flag is waited for first, so ok is read only after the coroutine has set it.
    return loop.RunUntil([&] { return *done; }) && ok;
  }

  // The payloads of the next `count` messages the subscriber gets, acknowledged.
  std::vector<std::string> Receive(std::size_t count) {
    std::vector<std::string> payloads;
    auto task = [&]() -> asio::awaitable<void> {
      while (payloads.size() < count) {
        auto readOp = subscriber->Read(3s);
        auto frame = co_await std::move(readOp);
        // A timeout or closed connection ends the loop early, so the caller gets fewer payloads
        // than asked for and its comparison shows which ones arrived.
        if (!frame) co_return;
        const auto publish = ParsePublish(*frame);
        if (!publish) continue;
        payloads.push_back(publish->payload);
        // The subscription is QoS 1, so the broker regards a message as delivered only after a
        // PUBACK with the same packet id.
        auto ackOp = subscriber->Send(AckBytes(PacketType::Puback, publish->packetId));
        co_await std::move(ackOp);
      }
    };
    auto done = loop.Spawn(task());
    loop.RunUntil([&] { return *done; });
    return payloads;
  }

  std::unique_ptr<Mosquitto> broker;
  // Kept in the fixture so that the connection opened by Subscribe stays up for Receive.
  std::shared_ptr<MqttPeer> subscriber;
};

TEST_F(ClientWithMosquitto, BrokerSeesClientIdUserNameAndAcceptsThePassword) {
  StartBroker({.user = "ff", .password = "0a1b"});
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  // In this log line k1 is the keep-alive of 1 s from FastTimings and u'ff' the user name.
  EXPECT_TRUE(LogHas("as ff (p2, c1, k1, u'ff')."));
  EXPECT_TRUE(rec.attemptFailures.empty());
}

TEST_F(ClientWithMosquitto, WrongPasswordIsRefusedOnBothVersionsAndRetried) {
  StartBroker({.user = "ff", .password = "0a1b"});
  rec.credentials = {"ff", "wrong"};
  // The third attempt is held at its credentials, so that exactly two are made.
  bool release = false;
  rec.credentialsGate = [&]() -> asio::awaitable<void> {
    if (rec.credentialsCalls < 3) co_return;
    auto held = loop.Until([&] { return release; }, 1min);
    co_await std::move(held);
  };
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.credentialsCalls == 3; }));
  EXPECT_EQ(rec.attemptFailures, std::vector<std::string>(2, "connection refused: not authorized"));
  EXPECT_EQ(rec.connects, 0);
  Disconnect();
  release = true;
  // Two refused connections per attempt: MQTT 3.1.1, then the 3.1 fallback.
  const auto refusals = [&] {
    const std::string log = broker->Log();
    std::size_t n = 0;
    for (auto at = log.find("disconnected, not authorised"); at != std::string::npos;
         at = log.find("disconnected, not authorised", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(loop.RunUntil([&] { return refusals() == 4; }, 2s));
  loop.RunFor(100ms);
  EXPECT_EQ(refusals(), 4u);
}

TEST_F(ClientWithMosquitto, Qos1PublicationReachesASubscriber) {
  StartBroker();
  // The subscription must exist before anything is published: the messages are not retained, so
  // the broker would not keep them for a later subscriber.
  ASSERT_TRUE(Subscribe());
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  client->Publish("s", 1, false, R"({"action":"devSend"})");
  client->Publish("other", 1, false, "not for the subscriber");
  client->Publish("s", 1, false, "second");
  // Had "other" been passed on as well, it would have arrived second and broken this comparison.
  EXPECT_EQ(Receive(2), (std::vector<std::string>{R"({"action":"devSend"})", "second"}));
  // The first payload is 20 bytes long. The three publications get packet ids 1, 2 and 3, so the
  // PUBACK for m3 answers "second".
  EXPECT_TRUE(LogHas("Received PUBLISH from ff (d0, q1, r0, m1, 's', ... (20 bytes))"));
  EXPECT_TRUE(LogHas("Sending PUBACK to ff (m3, rc0)"));
}

TEST_F(ClientWithMosquitto, BrokerRestartIsOneLossThenReconnectionDeliversWhatWaited) {
  StartBroker();
  StartClient();
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));

  broker->Stop();
  // The loss must be noticed before publishing, so that the two messages below really are handed
  // over while no session exists.
  ASSERT_TRUE(loop.RunUntil([&] { return rec.lost.size() == 1; }));
  EXPECT_EQ(client->state(), State::Reconnecting);
  client->Publish("s", 1, false, "while down 1");
  client->Publish("s", 1, false, "while down 2");
  // Attempts go on against the stopped broker, each asking for credentials first.
  const int before = rec.credentialsCalls;
  // Three further credentials calls prove that the client keeps retrying rather than giving up
  // after one failed attempt.
  ASSERT_TRUE(loop.RunUntil([&] { return rec.credentialsCalls >= before + 3; }));

  // Hold the next attempt in its credentials call until the subscriber is back. Once an
  // attempt waits there, no earlier one is still under way.
  bool hold = true, held = false;
  // The gate refers to hold and held by reference: held tells the test that an attempt has
  // arrived, hold tells the attempt when to go on.
  rec.credentialsGate = [&]() -> asio::awaitable<void> {
    held = true;
    auto op = loop.Until([&] { return !hold; }, 1min);
    co_await std::move(op);
  };
  ASSERT_TRUE(loop.RunUntil([&] { return held; }));
  ASSERT_TRUE(broker->Start());
  // The subscriber has to be in place before the client gets its session, or the waiting messages
  // would reach a broker with nobody subscribed to "s".
  ASSERT_TRUE(Subscribe());
  loop.RunFor(100ms);
  EXPECT_EQ(client->state(), State::Reconnecting);  // waiting on its credentials
  hold = false;

  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 2; }));
  EXPECT_EQ(Receive(2), (std::vector<std::string>{"while down 1", "while down 2"}));
  EXPECT_EQ(rec.lost.size(), 1u);
  EXPECT_EQ(rec.lost[0], "connection closed by the broker");
  // Failed attempts to get a lost session back are not reported through onAttemptFailed; the
  // single loss above is all the user of the client hears.
  EXPECT_TRUE(rec.attemptFailures.empty());
}

TEST_F(ClientWithMosquitto, DisconnectWithTheSessionUpIsSeenByTheBroker) {
  StartBroker();
  StartClient([](ClientOptions& o) { o.timings.disconnectGrace = Timings{}.disconnectGrace; });
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  EXPECT_LT(Disconnect(), 500ms);
  // The first line shows that the packet arrived, the second that the broker took the end for an
  // orderly one and not for a dropped connection.
  EXPECT_TRUE(LogHas("Received DISCONNECT from ff"));
  EXPECT_TRUE(LogHas("Client ff disconnected."));
  // A wrongly reported loss gets 100 ms to turn up; checking at once could miss it.
  loop.RunFor(100ms);
  EXPECT_TRUE(rec.lost.empty());
  EXPECT_EQ(client->state(), State::Disconnected);
}

class TlsWithMosquitto : public ClientWithMosquitto {
 protected:
  static void SetUpTestSuite() {
    if (support::Certificates::Available()) certs_ = std::make_unique<support::Certificates>();
  }
  static void TearDownTestSuite() { certs_.reset(); }

  void SetUp() override {
    ClientWithMosquitto::SetUp();
    if (IsSkipped()) return;
    if (!certs_) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(certs_->Made()) << certs_->Log();
    StartBroker({.certFile = certs_->ServerCert(),
                 .keyFile = certs_->ServerKey(),
                 .caFile = certs_->Ca(),
                 .requireClientCertificate = true});
  }

  // A TLS client of the broker, trusting the test CA and presenting the client certificate.
  static void Tls(ClientOptions& o) {
    o.tls = true;
    o.host = "localhost";
    o.caFile = certs_->Ca();
    o.tlsFiles = {certs_->ClientCert(), certs_->ClientKey()};
  }

  static inline std::unique_ptr<support::Certificates> certs_;
};

TEST_F(TlsWithMosquitto, VerifiedBrokerAndClientCertificateMakeASession) {
  StartClient(Tls);
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  client->Publish("s", 1, false, "over tls");
  // "over tls" is the 8 bytes the broker logs, so the publication went through the encrypted
  // session unchanged in size.
  EXPECT_TRUE(LogHas("Received PUBLISH from ff (d0, q1, r0, m1, 's', ... (8 bytes))"));
  EXPECT_TRUE(rec.attemptFailures.empty());
}

TEST_F(TlsWithMosquitto, BrokerCertificateMustNameTheHost) {
  StartClient([](ClientOptions& o) {
    Tls(o);
    o.host = "127.0.0.1";  // the certificate names localhost only
  });
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.attemptFailures.empty(); }));
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("TLS handshake with 127.0.0.1: "));
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("certificate verify failed"));
  EXPECT_EQ(rec.connects, 0);
}

TEST_F(TlsWithMosquitto, BrokerCertificateMustChainToATrustedCa) {
  StartClient([](ClientOptions& o) {
    Tls(o);
    o.caFile.clear();  // the system store alone does not know the test CA
  });
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.attemptFailures.empty(); }));
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("certificate verify failed"));
}

// The system's trusted certificates for a while: OpenSSL reads SSL_CERT_FILE for them.
class SystemTrustStore {
 public:
  explicit SystemTrustStore(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~SystemTrustStore() { ::unsetenv("SSL_CERT_FILE"); }
};

// With the test CA as the system's trusted certificates: without a CA file the broker is
// verified against them; with one, against it alone.
TEST_F(TlsWithMosquitto, WithoutACaFileTheSystemStoreVerifiesTheBroker) {
  SystemTrustStore system(certs_->Ca());
  StartClient([](ClientOptions& o) {
    Tls(o);
    o.caFile.clear();
  });
  ASSERT_TRUE(loop.RunUntil([&] { return rec.connects == 1; }));
  EXPECT_TRUE(rec.attemptFailures.empty());
}

TEST_F(TlsWithMosquitto, ACaFileTakesThePlaceOfTheSystemStore) {
  SystemTrustStore system(certs_->Ca());
  StartClient([](ClientOptions& o) {
    Tls(o);
    o.caFile = certs_->OtherCa();  // a CA that did not sign the broker's certificate
  });
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.attemptFailures.empty(); }));
  EXPECT_THAT(rec.attemptFailures[0], HasSubstr("certificate verify failed"));
  EXPECT_EQ(rec.connects, 0);
}

TEST_F(TlsWithMosquitto, BrokerThatRequiresAClientCertificateRefusesOneWithout) {
  StartClient([](ClientOptions& o) {
    Tls(o);
    o.tlsFiles = {};
  });
  // The error text is left unchecked: in TLS 1.3 a client can finish its own side of the handshake
  // before the broker's refusal arrives, so the failure may surface at a later step.
  ASSERT_TRUE(loop.RunUntil([&] { return !rec.attemptFailures.empty(); }));
  EXPECT_EQ(rec.connects, 0);
}

TEST_F(TlsWithMosquitto, KeyThatDoesNotMatchTheCertificateFailsAtCreate) {
  ClientOptions options = RecordingOptions(broker->Port(), rec, FastTimings());
  Tls(options);
  options.tlsFiles.keyFile = certs_->ServerKey();
  EXPECT_THROW(Client::Create(io, options), std::runtime_error);

  options.tlsFiles.keyFile = certs_->Ca();  // not a key at all
  try {
    Client::Create(io, options);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("load client key " + certs_->Ca() + ": "));
  }
}

}  // namespace
}  // namespace ahu::testing
