#include "nimbra-sdk/v2/broker.h"

#include "base/text/address.h"

namespace nimbra::v2 {

std::string BrokerUrl(bool useTls, std::string_view accessAddr) {
  return std::string(useTls ? "ssl://" : "tcp://") + std::string(accessAddr);
}

std::optional<BrokerEndpoint> ParseBrokerUrl(std::string_view url) {
  BrokerEndpoint endpoint;
  if (url.starts_with("ssl://")) {
    endpoint.tls = true;
  } else if (!url.starts_with("tcp://")) {
    return std::nullopt;
  }
  ahu::text::HostPort hostPort;
  if (ahu::text::SplitHostPort(url.substr(6), hostPort) || hostPort.host.empty() ||
      hostPort.port == 0) {
    return std::nullopt;
  }
  endpoint.host = std::move(hostPort.host);
  endpoint.port = hostPort.port;
  return endpoint;
}

}  // namespace nimbra::v2
