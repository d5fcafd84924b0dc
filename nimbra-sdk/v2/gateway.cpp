// Construction of the cloud link: the TLS settings check, the HTTP client, the default
// logger. The MQTT side lives in connect.cpp, session.cpp, uplink.cpp and dispatch.cpp.
#include "nimbra-sdk/v2/gateway.h"

#include "base/http/client.h"
#include "base/log/fatal.h"
#include "nimbra-sdk/logger/logger.h"
#include "nimbra-sdk/v2/crossing.h"

namespace nimbra::v2 {

Gateway::Gateway(config::Config& config, asio::io_context& io, Timings timings)
    : config_(config),
      io_(io),
      timings_(timings),
      httpClient_(std::make_unique<ahu::http::Client>(timings.httpTimeout)),
      crossing_(std::make_shared<UplinkCrossing>(
          io, [this](std::string_view payload, uint8_t tag) { publishOnIo(payload, tag); },
          timings.uplinkWindow)) {}

Gateway::~Gateway() = default;

std::shared_ptr<Gateway> NewGateway(config::Config& config, asio::io_context& io, Timings timings) {
  if (config.UseTls && (config.CaFile.empty() || config.KeyFile.empty()))
    ahu::log::ExitWithError("use tls: CaFile and CaKey must be provide");
  if (!config.Logger)
    config.Logger =
        logger::New(logger::NewStdoutLineWriter(), logger::Config{.Open = config.Debug});
  return std::make_shared<Gateway>(config, io, timings);
}

}  // namespace nimbra::v2
