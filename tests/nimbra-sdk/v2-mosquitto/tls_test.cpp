// The cloud link in TLS mode against a real mosquitto whose TLS listener requires client
// certificates, on real time, with certificates made for the test: a good setup connects
// and carries the uplink; a wrong CA, a wrong host name and an expired certificate fail
// each attempt with a record that says why; unusable files end the process; nothing goes
// out in the clear; commands come down and reports go up; reconnection, the 3.1 fallback
// and the store work as over TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/store/settings.h"
#include "tests/nimbra-sdk/support/fake_platform.h"
#include "tests/nimbra-sdk/support/support.h"
#include "tests/support/mqtt/broker.h"
#include "tools/support-cpp/certificates.h"
#include "tools/support-cpp/mosquitto.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
using support::Certificates;
using support::Mosquitto;
using support::MosquittoOptions;
using ::testing::HasSubstr;

// How many times `text` is in `log`.
int Occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class TlsCloudLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Certificates::Available()) certs_ = std::make_unique<Certificates>();
  }
  static void TearDownTestSuite() { certs_.reset(); }

  void SetUp() override {
    if (!Mosquitto::Available()) GTEST_SKIP() << "mosquitto is not installed";
    if (!certs_) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(certs_->Made()) << certs_->Log();
  }

  // A broker with a TLS listener alone, which requires a client certificate of the CA;
  // its certificate names localhost (or has expired).
  void StartBroker(bool expired = false) {
    broker_ = std::make_unique<Mosquitto>(
        MosquittoOptions{.user = "ff",
                         .password = "0a1b",
                         .certFile = expired ? certs_->ExpiredServerCert() : certs_->ServerCert(),
                         .keyFile = expired ? certs_->ExpiredServerKey() : certs_->ServerKey(),
                         .caFile = certs_->Ca(),
                         .requireClientCertificate = true});
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
    platform_.SetDeviceId(255);
    platform_.SetAccessAddr("localhost:" + std::to_string(broker_->Port()));
  }

  // TLS mode with the client certificate, the broker verified against the test CA.
  static void Tls(nimbra::config::Config& c) {
    c.UseTls = true;
    c.CaFile = certs_->ClientCert();
    c.KeyFile = certs_->ClientKey();
    c.BrokerCaFile = certs_->Ca();
  }

  std::unique_ptr<RunningGateway> StartGateway(
      const std::function<void(nimbra::config::Config&)>& settings = Tls,
      const std::function<void(nimbra::v2::Gateway&)>& beforeConnect = {}) {
    return std::make_unique<RunningGateway>(platform_.BaseUrl(), ShortenedRetries(), beforeConnect,
                                            settings);
  }

  // The gateway log's lines that are neither the start-up results nor the on-connect line:
  // the attempts' failures.
  static std::vector<std::string> Failures(RecordingLogger& log) {
    std::vector<std::string> failures;
    for (const auto& text : log.Texts()) {
      if (!text.starts_with("网关注册结果:") && !text.starts_with("网关认证结果:") &&
          text != kOnConnect) {
        failures.push_back(text);
      }
    }
    return failures;
  }

  static inline std::unique_ptr<Certificates> certs_;
  FakePlatform platform_;
  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(TlsCloudLink, AGoodSetupConnectsAndCarriesTheUplink) {
  StartBroker();
  auto gw = StartGateway();
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 1; }, 5s))
      << ::testing::PrintToString(gw->log().Texts()) << broker_->Log();
  const nlohmann::json params = {{"power", 1}};
  gw->OnIo([&] {
    EXPECT_FALSE(gw->gateway().SubDeviceLogin("gw-code", "S1"));
    EXPECT_FALSE(gw->gateway().ReportStatus("S1", "status", ahu::json::ParamsOf(params)));
  });
  ASSERT_TRUE(gw->RunUntil(
      [&] { return Occurrences(broker_->Log(), "Received PUBLISH from ff (d0, q1, r0,") == 2; },
      5s))
      << broker_->Log();
  // The broker saw the client certificate and the credentials, over TLS only.
  EXPECT_THAT(broker_->Log(), HasSubstr("as ff (p2, c1, k30, u'ff')"));
  EXPECT_TRUE(Failures(gw->log()).empty());
  EXPECT_TRUE(gw->CloseAndWait(2s));
}

struct FailingCase {
  const char* name;
  bool expiredBroker;
  std::string accessHost;  // what the platform hands out as the broker's host
  bool otherCa;            // Nimbra.BrokerCaFile names a CA that signed nothing here
  std::string reason;      // in every attempt's record
};

void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }

class TlsFailure : public TlsCloudLink, public ::testing::WithParamInterface<FailingCase> {};

// Each attempt fails in the handshake, is logged with why, and is tried again; the
// broker never sees a CONNECT.
TEST_P(TlsFailure, EveryAttemptFailsWithAClearRecord) {
  const FailingCase& c = GetParam();
  StartBroker(c.expiredBroker);
  platform_.SetAccessAddr(c.accessHost + ":" + std::to_string(broker_->Port()));
  auto gw = StartGateway([&](nimbra::config::Config& config) {
    Tls(config);
    if (c.otherCa) config.BrokerCaFile = certs_->OtherCa();
  });
  ASSERT_TRUE(gw->RunUntil([&] { return Failures(gw->log()).size() >= 2; }, 5s))
      << ::testing::PrintToString(gw->log().Texts());
  EXPECT_TRUE(gw->CloseAndWait(2s));
  for (const auto& failure : Failures(gw->log())) {
    EXPECT_THAT(failure, HasSubstr("TLS handshake with " + c.accessHost + ": "));
    EXPECT_THAT(failure, HasSubstr(c.reason));
    EXPECT_THAT(failure, ::testing::Not(HasSubstr("0a1b")));  // no token in the record
  }
  EXPECT_EQ(gw->log().Count(kOnConnect), 0);
  EXPECT_THAT(broker_->Log(), ::testing::Not(HasSubstr("Received CONNECT")));
}

INSTANTIATE_TEST_SUITE_P(
    Setups, TlsFailure,
    ::testing::Values(FailingCase{"WrongCa", false, "localhost", true,
                                  "self-signed certificate in certificate chain"},
                      // The certificate names localhost only.
                      FailingCase{"WrongHostName", false, "127.0.0.1", false,
                                  "certificate verify failed"},
                      FailingCase{"ExpiredBrokerCertificate", true, "localhost", false,
                                  "certificate has expired"}),
    [](const auto& info) { return std::string(info.param.name); });

// A TLS listener in front of the scripted broker, on a thread of its own: takes a TLS
// connection that presents a client certificate of the test CA, with the broker
// certificate for localhost, and relays its bytes to the broker and back. (mosquitto
// delivers a message only to a subscriber; the gateway subscribes to nothing, so commands
// reach it from a broker that sends them to its session, as the platform's does.)
class TlsFront {
 public:
  TlsFront(const Certificates& certs, uint16_t brokerPort)
      : tls_(asio::ssl::context::tls_server), brokerPort_(brokerPort) {
    tls_.use_certificate_chain_file(certs.ServerCert());
    tls_.use_private_key_file(certs.ServerKey(), asio::ssl::context::pem);
    tls_.load_verify_file(certs.Ca());
    tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Handshakes() const { return handshakes_; }

 private:
  using Tcp = asio::ip::tcp;

  asio::awaitable<void> accept() {
    for (;;) {
      auto acceptOp = acceptor_.async_accept(asio::use_awaitable);
      Tcp::socket socket = co_await std::move(acceptOp);
      asio::co_spawn(io_, relay(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> relay(Tcp::socket socket) {
    auto tls = std::make_shared<asio::ssl::stream<Tcp::socket>>(std::move(socket), tls_);
    asio::error_code ec;
    auto handshakeOp = tls->async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshakeOp);
    if (ec) co_return;
    ++handshakes_;
    auto broker = std::make_shared<Tcp::socket>(io_);
    auto connectOp = broker->async_connect({asio::ip::make_address("127.0.0.1"), brokerPort_},
                                           asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connectOp);
    if (ec) co_return;
    asio::co_spawn(io_, pump(tls, broker, *tls, *broker), asio::detached);
    auto back = pump(tls, broker, *broker, *tls);
    co_await std::move(back);
  }

  // Copies from `from` to `to` until either side ends, then closes both.
  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<asio::ssl::stream<Tcp::socket>> tls,
                                    std::shared_ptr<Tcp::socket> broker, From& from, To& to) {
    std::array<char, 16384> buffer;
    for (;;) {
      asio::error_code ec;
      auto readOp =
          from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t n = co_await std::move(readOp);
      if (ec) break;
      auto writeOp = asio::async_write(to, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(writeOp);
      if (ec) break;
    }
    asio::error_code ignored;
    tls->lowest_layer().close(ignored);
    broker->close(ignored);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  uint16_t brokerPort_;
  Tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Over TLS the gateway's session carries commands down and reports up, as over TCP.
TEST_F(TlsCloudLink, CommandsComeDownAndReportsGoUpOverTls) {
  BrokerThread broker;
  TlsFront front(*certs_, broker->Port());
  platform_.SetAccessAddr("localhost:" + std::to_string(front.Port()));
  auto gw = StartGateway();
  std::vector<std::string> handled;
  ASSERT_FALSE(gw->gateway().RegisterCommand(
      "setMode", [&](nimbra::protocal::CloudSend e) -> asio::awaitable<nimbra::v2::Error> {
        handled.push_back(e.SubDeviceId);
        co_return nimbra::v2::Error{};
      }));
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 1; }, 5s))
      << ::testing::PrintToString(gw->log().Texts());
  EXPECT_EQ(front.Handshakes(), 1);
  ASSERT_TRUE(broker->Send("c", R"({"subDeviceId":"S1","data":{"cmd":"setMode"}})"));
  ASSERT_TRUE(gw->RunUntil([&] { return handled.size() == 1; }, 5s));
  EXPECT_EQ(handled, std::vector<std::string>{"S1"});
  StdoutCapture out;
  const nlohmann::json params = {{"mode", 2}};
  gw->OnIo([&] {
    EXPECT_FALSE(gw->gateway().ReportStatus("S1", "status", ahu::json::ParamsOf(params)));
  });
  ASSERT_TRUE(gw->RunUntil([&] { return broker->Publishes().size() == 1; }, 5s));
  EXPECT_TRUE(broker->Publishes()[0].payload.starts_with(R"({"action":"devSend",)"));
  EXPECT_EQ(broker->Connects().at(0).password, "0a1b");  // inside the TLS session
  EXPECT_TRUE(gw->CloseAndWait(2s));
}

// A client certificate or key that cannot be loaded ends the process at Connect with the
// loader's text and exit status 2, before any connection; so does TLS mode without both.
TEST_F(TlsCloudLink, UnusableFilesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartBroker();
  // (A death test's child makes certificates of its own, in another folder: the texts
  // name the file, not the folder.)
  using Config = nimbra::config::Config;
  const struct {
    const char* name;
    std::string Config::*file;  // in TLS mode otherwise good, this file is
    std::string value;
    std::string pattern;  // of the text on standard error
  } cases[] = {
      {"MissingKey", &Config::KeyFile, "/nonexistent/client.key",
       "load client key /nonexistent/client\\.key: No such file or directory"},
      {"KeyOfAnotherCertificate", &Config::KeyFile, certs_->ServerKey(),
       "load client key [^ ]*/server\\.key: key values mismatch"},
      {"MissingCertificate", &Config::CaFile, "/nonexistent/client.pem",
       "load client certificate /nonexistent/client\\.pem: No such file or directory"},
      {"UnreadableBrokerCa", &Config::BrokerCaFile, "/nonexistent/ca.pem",
       "load CA file /nonexistent/ca\\.pem: No such file or directory"},
      {"NoKeyFileGiven", &Config::KeyFile, "", "use tls: CaFile and CaKey must be provide"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          auto gw = StartGateway([&c](Config& config) {
            Tls(config);
            config.*c.file = c.value;
          });
          gw->RunFor(2s);
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), c.pattern)
        << c.name;
  }
  EXPECT_THAT(broker_->Log(), ::testing::Not(HasSubstr("New client connected")));
}

// In TLS mode what goes out first is a TLS ClientHello, and nothing of MQTT, the
// credentials or the identity crosses in the clear: a plain listener takes the connection
// and records every byte.
TEST_F(TlsCloudLink, NothingGoesOutInTheClear) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  // By address: the only listener the gateway can reach is this one.
  platform_.SetAccessAddr("127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
  platform_.SetTokens([](int) { return "5ec4e7"; });
  // Takes one connection and its first TLS record (header and body), then closes it.
  std::string received;
  std::thread recorder([&] {
    asio::ip::tcp::socket socket = listener.accept();
    char buffer[4096];
    asio::error_code ec;
    const auto recordSize = [&] {
      return std::size_t{5} + (std::size_t{static_cast<uint8_t>(received[3])} << 8 |
                               std::size_t{static_cast<uint8_t>(received[4])});
    };
    while (received.size() < 5 || received.size() < recordSize()) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      received.append(buffer, n);
    }
  });
  {
    auto gw = StartGateway();
    // The handshake finds no TLS answer: the attempt fails.
    const bool failed = gw->RunUntil([&] { return !Failures(gw->log()).empty(); }, 5s);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(gw->CloseAndWait(2s));
  }
  recorder.join();
  ASSERT_GE(received.size(), 6u) << ::testing::PrintToString(received);
  EXPECT_EQ(static_cast<uint8_t>(received[0]), 0x16) << "a TLS handshake record";
  EXPECT_EQ(static_cast<uint8_t>(received[1]), 0x03);
  EXPECT_EQ(static_cast<uint8_t>(received[5]), 0x01) << "a ClientHello";
  for (const char* clear : {"MQTT", "MQIsdp", "5ec4e7", "ff"}) {
    EXPECT_EQ(received.find(clear), std::string::npos) << clear << " in the clear";
  }
}

// Over TLS as over TCP: a refused attempt is offered as MQTT 3.1 too, on a second TLS
// connection, a broker restart is one loss and a reconnection, and what the store
// kept while the broker was away goes out after it.
TEST_F(TlsCloudLink, FallbackReconnectionAndStoreWorkAsOverTcp) {
  StartBroker();
  // The first authentication after start-up hands out a token the broker refuses.
  platform_.SetTokens([](int n) { return n == 1 ? std::string("beef") : std::string("0a1b"); });
  support::TempDir dir;
  ahu::store::Settings store;
  store.dir = (dir.path() / "store").string();
  auto gw = StartGateway(Tls, [&](nimbra::v2::Gateway& g) { g.OpenStore(store); });
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 1; }, 5s))
      << ::testing::PrintToString(gw->log().Texts());
  // The refused attempt: 3.1.1, then 3.1 on a new TLS connection (mosquitto logs no
  // version for a refused one); then 3.1.1 accepted.
  const std::string log = broker_->Log();
  EXPECT_EQ(Occurrences(log, "disconnected, not authorised"), 2) << log;
  EXPECT_EQ(Occurrences(log, "New client connected from"), 1) << log;
  EXPECT_EQ(Occurrences(log, "as ff (p2, c1, k30, u'ff')"), 1) << log;
  EXPECT_EQ(Failures(gw->log()), std::vector<std::string>{"connection refused: not authorized"});

  broker_->Stop();
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().CountPrefix("与平台断开连接[") == 1; }, 5s));
  StdoutCapture out;  // the reports' "payload:" lines
  const nlohmann::json params = {{"power", 1}};
  gw->OnIo([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(gw->gateway().ReportStatus("S" + std::to_string(i), "status",
                                              ahu::json::ParamsOf(params)));
    }
  });
  ASSERT_TRUE(gw->RunUntil([&] { return gw->gateway().GetStoreFigures().written == 5; }, 5s));
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 2; }, 5s));
  ASSERT_TRUE(gw->RunUntil([&] { return gw->gateway().GetStoreFigures().acknowledged == 5; }, 5s));
  EXPECT_EQ(Occurrences(broker_->Log(), "Received PUBLISH from ff (d0, q1, r0,"), 5);
  EXPECT_TRUE(gw->CloseAndWait(2s));
}

}  // namespace
}  // namespace ahu::testing
