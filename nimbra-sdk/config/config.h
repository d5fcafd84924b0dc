#pragma once
// The application's settings for the cloud link. The application owns the record; the
// gateway keeps a reference and reads it each time it needs a value.
#include <memory>
#include <string>

#include "nimbra-sdk/logger/logger.h"
#include "nimbra-sdk/protocal/protocal.h"

namespace nimbra::config {

struct Config {
  std::string NimbraServer;  // base address of the HTTP API, no trailing slash
  std::string ProductKey;
  protocal::Protocol Protocol;
  std::string DeviceCode;
  std::string Version;
  bool Debug = false;
  std::shared_ptr<logger::Interface> Logger;  // filled in by NewGateway when empty
  bool UseTls = false;
  std::string CaFile;   // client certificate (PEM), TLS mode only
  std::string KeyFile;  // its private key (PEM), TLS mode only
  // TLS mode only: a CA bundle (PEM) that the broker is verified against instead of the
  // system's trusted certificates; empty for the system's.
  std::string BrokerCaFile;
};

}  // namespace nimbra::config
