#pragma once
// The platform's HTTP API as far as the gateway needs it before MQTT: registration hands
// out an identity, every authentication a token and the local broker's address.
#include <memory>
#include <string>

#include "tests/support/http_server/server.h"

namespace reportbench {

std::unique_ptr<ahu::test::Server> StartPlatform(const std::string& brokerAddress);

}  // namespace reportbench
