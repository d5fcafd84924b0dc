// No record, page or metric shows a secret, along the paths where one could slip out: the
// door's refusals (the PROXY protocol and its balancers, the per-address limit, the
// allow-list, the registration deadline), a TLS handshake that fails, and TLS files that
// cannot be used. The secrets are the product key, the device secret and the token the
// platform issued, and the client's private key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/door/door_fixture.h"
#include "tools/support-cpp/certificates.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Certificates;
using ahu::testing::ConnectFrom;
using ahu::testing::FreePort;
using ahu::testing::GatewayProcess;
using ahu::testing::GatewaySettings;
using ahu::testing::HttpGet;
using ahu::testing::PlatformSim;
using ahu::testing::ReadFile;
using ahu::testing::Sample;
using ahu::testing::TempDir;
using ahu::testing::WaitUntil;
using ahu::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Accepted by the platform (its --product-key) and by nothing else.
const std::string kProductKey = "pk-Zq7Wm3Rt9Xv2";

// The lines of a PEM file between its BEGIN and END lines: the key itself.
std::vector<std::string> PemBody(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
  }
  return lines;
}

// Every text that must stay out of the gateway's output and answers, and the device
// identifiers the platform issued: the registration record shows one, as the platform
// chose it, and the local platform makes it of the product key and the device code
// ("pk.gw-e2e"). Those are taken out before the search; the key must be nowhere else.
struct Secrets {
  std::vector<std::string> texts;
  std::vector<std::string> identifiers;
};

Secrets SecretsOf(const PlatformSim& platform, const std::vector<std::string>& keyFiles) {
  Secrets secrets{{kProductKey}, {}};
  const auto devices =
      nlohmann::json::parse(ReadFile(platform.dataDir() / "devices.json")).at("devices");
  for (const auto& device : devices) {
    secrets.texts.push_back(device.at("device_secret"));
    secrets.identifiers.push_back(device.at("device_identifier"));
  }
  for (const auto& file : keyFiles) {
    for (const auto& line : PemBody(file)) secrets.texts.push_back(line);
  }
  return secrets;
}

void ExpectNoSecret(const std::string& where, std::string text, const Secrets& secrets) {
  for (const auto& identifier : secrets.identifiers) {
    for (std::size_t at = text.find(identifier); at != std::string::npos;
         at = text.find(identifier, at)) {
      text.erase(at, identifier.size());
    }
  }
  for (const auto& secret : secrets.texts) EXPECT_THAT(text, Not(HasSubstr(secret))) << where;
  // The token is 32 hexadecimal digits, and changes at every authentication.
  EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{32}"))) << where << ":\n" << text;
}

std::string Header(const char* source, int port) {
  return std::string("PROXY TCP4 ") + source + " 127.0.0.1 " + std::to_string(port) + " 9000\r\n";
}

TEST(SecretsTest, NoRecordPageOrMetricShowsOneThroughTheDoorsRefusalsAndAFailedHandshake) {
  if (!Certificates::Available()) GTEST_SKIP() << "openssl is not installed";
  Certificates certs;
  ASSERT_TRUE(certs.Made()) << certs.Log();
  PlatformSim platform({"--product-key", kProductKey});
  TempDir dir;
  const auto ids = dir.path() / "ids.txt";
  WriteFile(ids, "AHU-OK\n");
  const int statusPort = FreePort();
  GatewaySettings settings;
  settings.productKey = kProductKey;
  // The first poll, which reads the registration packet, a moment after the accept.
  settings.env = {{"AHU_BENCH_POLL_DELAY_MS", "200"}};
  settings.serverLines = {
      "ProxyProtocol = true", "ProxyFrom = \"127.0.0.1\"",
      "MaxConnsPerAddr = 1",  "AllowIds = \"" + ids.string() + "\"",
      "RegisterWithin = 1",   "StatusAddr = \"127.0.0.1:" + std::to_string(statusPort) + "\""};
  // TLS to a broker that speaks plain MQTT: the handshake fails.
  settings.nimbraLines = {"UseTls = true", "CaFile = \"" + certs.ClientCert() + "\"",
                          "KeyFile = \"" + certs.ClientKey() + "\"",
                          "BrokerCaFile = \"" + certs.Ca() + "\""};
  GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), FreePort(), settings);
  ASSERT_TRUE(gw.WaitForCount("TLS handshake with 127.0.0.1", 1, 20s)) << gw.Stdout();
  ASSERT_TRUE(gw.process().WaitForOutput("status endpoint listening on", 5s)) << gw.Stdout();

  // Each refusal of the door once, a second apart (each has its own record then), and
  // one terminal that registers.
  const struct {
    const char* source;
    std::string first;
    const char* record;
  } connections[] = {
      {"127.0.0.2", Header("192.0.2.7", 40000) + "AHU-OK",
       "closed: not from a balancer of Server.ProxyFrom"},
      {"127.0.0.1", "GET /metrics HTTP/1.1\r\n\r\n", "closed: no valid PROXY header"},
      {"127.0.0.1", Header("192.0.2.7", 40001) + "AHU-OK", "收到注册包!id:AHU-OK"},
      {"127.0.0.1", Header("192.0.2.7", 40002) + "AHU-OK",
       "as many connections are open from 192.0.2.7 as Server.MaxConnsPerAddr allows"},
      {"127.0.0.1", Header("192.0.2.8", 40003) + "AHU-STRANGER",
       "registration of AHU-STRANGER refused: not in Server.AllowIds"},
      {"127.0.0.1", Header("192.0.2.9", 40004),
       "closed terminal 192.0.2.9:40004: no registration packet within 1 s"},
  };
  std::vector<int> open;
  for (const auto& c : connections) {
    const int fd = ConnectFrom(c.source, gw.port(), c.first);
    ASSERT_GE(fd, 0) << c.record;
    open.push_back(fd);
    EXPECT_TRUE(gw.WaitForCount(c.record, 1, 10s)) << c.record << "\n" << gw.Stdout();
    ::usleep(1'100'000);
  }

  const std::string url = "http://127.0.0.1:" + std::to_string(statusPort);
  const std::string metrics = HttpGet(url + "/metrics").body;
  for (const char* reason : {"proxy_from", "proxy_header", "max_conns_per_addr", "not_allowed"}) {
    EXPECT_EQ(Sample(metrics,
                     std::string("ahu_gateway_terminals_refused_total{reason=\"") + reason + "\"}"),
              1)
        << reason;
  }
  const Secrets secrets = SecretsOf(platform, {certs.ClientKey()});
  ASSERT_GE(secrets.texts.size(), 3u);
  ExpectNoSecret("/metrics", metrics, secrets);
  for (const char* path : {"/terminals", "/", "/healthz", "/readyz"}) {
    ExpectNoSecret(path, HttpGet(url + path).body, secrets);
  }
  for (const int fd : open) ::close(fd);
  gw.process().Signal(SIGTERM);
  EXPECT_EQ(gw.process().Wait(10s), 0);
  ExpectNoSecret("standard output", gw.Stdout(), secrets);
  ExpectNoSecret("standard error", gw.Stderr(), secrets);
}

// A key that does not belong to the certificate, and a file that is no key at all: the
// start stops with the loader's text, which names the file and never shows what is in it.
TEST(SecretsTest, TlsFilesThatCannotBeUsedAreNamedNeverShown) {
  if (!Certificates::Available()) GTEST_SKIP() << "openssl is not installed";
  Certificates certs;
  ASSERT_TRUE(certs.Made()) << certs.Log();
  PlatformSim platform({"--product-key", kProductKey});
  const struct {
    std::string certificate;
    std::string key;
    const char* stderrText;
  } cases[] = {
      {certs.ClientCert(), certs.ServerKey(), "load client key "},
      {certs.ClientKey(), certs.ClientKey(), "load client certificate "},
  };
  for (const auto& c : cases) {
    GatewaySettings settings;
    settings.productKey = kProductKey;
    settings.nimbraLines = {"UseTls = true", "CaFile = \"" + c.certificate + "\"",
                            "KeyFile = \"" + c.key + "\""};
    GatewayProcess gw(AHU_GATEWAY_BIN, platform.url(), FreePort(), settings);
    EXPECT_EQ(gw.process().Wait(20s), 2) << gw.Stdout();
    EXPECT_THAT(gw.Stderr(), HasSubstr(c.stderrText));
    const Secrets secrets = SecretsOf(platform, {certs.ClientKey(), certs.ServerKey()});
    ExpectNoSecret("standard output", gw.Stdout(), secrets);
    ExpectNoSecret("standard error", gw.Stderr(), secrets);
  }
}

}  // namespace
