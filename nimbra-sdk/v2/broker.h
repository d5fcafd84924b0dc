#pragma once
// The broker address of the MQTT session, as the session's settings give it: the scheme
// "tcp", or "ssl" in TLS mode, before the "host:port" that authentication hands out; and
// what the MQTT client is told of it. Internal to nimbra-sdk/v2.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::v2 {

// "ssl://" + accessAddr in TLS mode, else "tcp://" + accessAddr.
std::string BrokerUrl(bool useTls, std::string_view accessAddr);

struct BrokerEndpoint {
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
  bool tls = false;  // the "ssl" scheme
};

// The endpoint of "tcp://host:port" or "ssl://host:port" ("[v6-address]:port" too); none
// for another scheme, or without a host or a port other than 0.
std::optional<BrokerEndpoint> ParseBrokerUrl(std::string_view url);

}  // namespace nimbra::v2
