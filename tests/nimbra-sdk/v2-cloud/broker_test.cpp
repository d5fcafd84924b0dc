// The broker address of the session: the scheme that TLS mode picks, and what the MQTT
// client is told of an address.
#include "nimbra-sdk/v2/broker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbra::v2 {
namespace {

TEST(BrokerUrl, TheSchemeFollowsTlsMode) {
  EXPECT_EQ(BrokerUrl(false, "broker.example.com:1883"), "tcp://broker.example.com:1883");
  EXPECT_EQ(BrokerUrl(true, "broker.example.com:8883"), "ssl://broker.example.com:8883");
  EXPECT_EQ(BrokerUrl(true, "[::1]:8883"), "ssl://[::1]:8883");
  EXPECT_EQ(BrokerUrl(false, ""), "tcp://");
}

TEST(ParseBrokerUrl, HostPortAndTls) {
  const struct {
    std::string url;
    std::optional<BrokerEndpoint> endpoint;
  } cases[] = {
      {"tcp://broker.example.com:1883", BrokerEndpoint{"broker.example.com", 1883, false}},
      {"ssl://broker.example.com:8883", BrokerEndpoint{"broker.example.com", 8883, true}},
      {"ssl://127.0.0.1:8883", BrokerEndpoint{"127.0.0.1", 8883, true}},
      {"ssl://[::1]:8883", BrokerEndpoint{"::1", 8883, true}},
      {"tcp://broker-without-port", std::nullopt},
      {"tcp://:1883", std::nullopt},          // no host
      {"ssl://broker:0", std::nullopt},       // no port
      {"ssl://broker:65536", std::nullopt},   // no port either
      {"mqtts://broker:8883", std::nullopt},  // not a scheme of the session
      {"broker:1883", std::nullopt},
      {"SSL://broker:8883", std::nullopt},  // the schemes are written in lower case
  };
  for (const auto& c : cases) {
    const auto got = ParseBrokerUrl(c.url);
    ASSERT_EQ(got.has_value(), c.endpoint.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->host, c.endpoint->host) << c.url;
    EXPECT_EQ(got->port, c.endpoint->port) << c.url;
    EXPECT_EQ(got->tls, c.endpoint->tls) << c.url;
  }
}

}  // namespace
}  // namespace nimbra::v2
