#include "handlers.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json/json.h"
#include "base/log/log.h"
#include "schema/requests.h"

namespace ahu {

namespace {

using nimbra::protocal::CloudSend;
using server::Client;

// The unit operation that a command's record selects on the session, or none. The
// operation refers to the session, which the caller keeps alive until it has ended.
using Step = std::optional<asio::awaitable<Error>>;
template <class Req>
using Operation = Step (*)(Client&, const Req&);

// The steps every command takes: map the params onto a fresh record, log it, find the
// session and run the operation. Everything it uses is passed by value, so the coroutine
// frame owns it whatever happens to the handler object that started it.
template <class Req>
asio::awaitable<Error> runCommand(ClientLookup lookup, Operation<Req> operation,
                                  CloudSend envelope) {
  // An envelope without a payload counts as an empty command with null params.
  const nimbra::protocal::Data payload = envelope.Data ? *envelope.Data : nimbra::protocal::Data{};
  Req req{};
  if (Error err = json::MapInto(payload.Params, req)) {
    log::Errorf("错误的指令参数{}", err.Text());
    co_return err;
  }
  // The identifier comes from the platform's message: printed safe, as the session's.
  log::Debugf("指令:{}, 子设备Id:{}, 参数:{}", payload.Cmd,
              server::PrintableId(envelope.SubDeviceId), json::PrintForm(req));

  std::shared_ptr<Client> client = lookup(envelope.SubDeviceId);
  if (!client) co_return Error{};
  Step step = operation(*client, req);
  if (!step) co_return Error{};
  Error err = co_await std::move(*step);
  if (err) log::Errorf("执行命令出错:{}", err.Text());
  co_return err;
}

template <class Req>
nimbra::v2::CmdCallbackFun handlerFor(ClientLookup lookup, Operation<Req> operation) {
  // Not a coroutine itself: it only starts runCommand with copies of what it holds.
  return [lookup = std::move(lookup), operation](CloudSend envelope) {
    return runCommand<Req>(lookup, operation, std::move(envelope));
  };
}

// The two commands whose record chooses between operations.
// Anything but exactly 1 switches the unit off.
Step setPower(Client& c, const schema::SetPowerReq& r) {
  return r.Power == 1 ? c.PowerOn() : c.PowerOff();
}

// Only gates three to five have a settable level; any other gate text selects nothing.
Step setFanValue(Client& c, const schema::FanValveReq& r) {
  if (r.FanValve == "03") return c.SetFanGateThreeLevel(r.Value);
  if (r.FanValve == "04") return c.SetFanGateFourLevel(r.Value);
  if (r.FanValve == "05") return c.SetFanGateFiveLevel(r.Value);
  return std::nullopt;
}

}  // namespace

Error RegisterCommandHandlers(const CommandRegistrar& registrar, ClientLookup lookup) {
  using namespace schema;
  // Each command with its record and the unit operation on the session that it runs.
  const std::pair<const char*, nimbra::v2::CmdCallbackFun> handlers[] = {
      {"setPower", handlerFor<SetPowerReq>(lookup, &setPower)},
      {"setMode", handlerFor<SetModeReq>(
                      lookup, [](Client& c, const auto& r) -> Step { return c.SetMode(r.Mode); })},
      {"setTemp", handlerFor<SetTempReq>(
                      lookup, [](Client& c, const auto& r) -> Step { return c.SetTemp(r.Temp); })},
      {"setFanLevel",
       handlerFor<FanSpeedReq>(
           lookup, [](Client& c, const auto& r) -> Step { return c.SetFanSpeed(r.Speed); })},
      {"setNewFan",
       handlerFor<SetNewFanReq>(
           lookup, [](Client& c, const auto& r) -> Step { return c.SetNewFan(r.Mode); })},
      {"setFanValue", handlerFor<FanValveReq>(lookup, &setFanValue)},
      {"setFan", handlerFor<SetValvePowerReq>(
                     lookup, [](Client& c, const auto& r) -> Step { return c.SetValvePower(r); })},
  };
  for (const auto& [cmd, handler] : handlers) {
    if (Error err = registrar(cmd, handler)) return err;
  }
  return {};
}

}  // namespace ahu
