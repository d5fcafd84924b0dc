#pragma once
// The platform's control commands bound to the unit operations of the addressed session.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "metrics/gateway.h"
#include "nimbra-sdk/v2/gateway.h"
#include "server/client.h"
#include "server/server.h"

namespace ahu {

// Finds the session filed under a sub-device identifier; null when there is none.
using ClientLookup = std::function<std::shared_ptr<server::Client>(const std::string& subDeviceId)>;
// Files one handler under a command name; an error when the name is refused.
using CommandRegistrar =
    std::function<Error(const std::string& cmd, nimbra::v2::CmdCallbackFun handler)>;

// Told how each command for a sub-device ended (beside the gateway's commands counter).
using CommandObserver =
    std::function<void(const std::string& subDeviceId, metrics::Command, metrics::CommandOutcome)>;

// Registers the handlers of "setPower", "setMode", "setTemp", "setFanLevel", "setNewFan",
// "setFanValue" and "setFan", in that order, each finding its session with `lookup`.
// Stops at the first refusal and returns it.
Error RegisterCommandHandlers(const CommandRegistrar& registrar, ClientLookup lookup,
                              CommandObserver done = {});

// The same with the cloud link's command map and the device server's client registry.
// The handlers keep a reference to `server`, which outlives them. With `done`, each
// outcome is told there too (the terminal table's events).
inline Error RegisterCommandHandlers(nimbra::v2::Gateway& gateway, server::Server& server,
                                     CommandObserver done = {}) {
  return RegisterCommandHandlers(
      [&gateway](const std::string& cmd, nimbra::v2::CmdCallbackFun handler) {
        return gateway.RegisterCommand(cmd, std::move(handler));
      },
      [&server](const std::string& subDeviceId) { return server.GetClient(subDeviceId); },
      std::move(done));
}

}  // namespace ahu
