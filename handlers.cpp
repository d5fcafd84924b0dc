#include "handlers.h"

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/metrics/gateway.h"
#include "schema/requests.h"

namespace ahu {

namespace {

using metrics::CommandOutcome;
using nimbra::protocal::CloudSend;
using server::Client;

// A unit operation chosen by a command's record. It owns the session it works on.
template <class Req>
using Operation = asio::awaitable<Error> (*)(std::shared_ptr<Client>, Req);

// The steps every command takes: map the params onto a fresh record, log it, find the
// session and run the operation. Everything it uses is passed by value, so the coroutine
// frame owns it whatever happens to the handler object that started it.
template <class Req>
asio::awaitable<Error> runCommand(metrics::Command command, ClientLookup lookup,
                                  Operation<Req> operation, CloudSend envelope) {
  auto count = [command](CommandOutcome o) { metrics::Gateway().CommandDone(command, o); };
  // An envelope without a payload counts as an empty command with null params.
  const nimbra::protocal::Data payload = envelope.Data ? *envelope.Data : nimbra::protocal::Data{};
  Req req{};
  if (Error err = json::MapInto(payload.Params, req)) {
    log::Errorf("错误的指令参数{}", err.Text());
    count(CommandOutcome::BadParams);
    co_return err;
  }
  log::Debugf("指令:{}, 子设备Id:{}, 参数:{}", payload.Cmd, envelope.SubDeviceId,
              json::PrintForm(req));

  std::shared_ptr<Client> client = lookup(envelope.SubDeviceId);
  if (!client) {
    count(CommandOutcome::NoTerminal);
    co_return Error{};
  }
  auto run = operation(std::move(client), std::move(req));
  Error err = co_await std::move(run);
  if (err) log::Errorf("执行命令出错:{}", err.Text());
  count(err ? CommandOutcome::Failed : CommandOutcome::Ok);
  co_return err;
}

// `name` is the command the handler is registered for: the label it is counted under.
template <class Req>
nimbra::v2::CmdCallbackFun handlerFor(std::string_view name, ClientLookup lookup,
                                      Operation<Req> operation) {
  // Not a coroutine itself: it only starts runCommand with copies of what it holds.
  return [command = metrics::CommandFromName(name), lookup = std::move(lookup),
          operation](CloudSend envelope) {
    return runCommand<Req>(command, lookup, operation, std::move(envelope));
  };
}

// Anything but exactly 1 switches the unit off.
asio::awaitable<Error> setPower(std::shared_ptr<Client> client, schema::SetPowerReq req) {
  auto op = req.Power == 1 ? client->PowerOn() : client->PowerOff();
  co_return co_await std::move(op);
}

asio::awaitable<Error> setMode(std::shared_ptr<Client> client, schema::SetModeReq req) {
  auto op = client->SetMode(req.Mode);
  co_return co_await std::move(op);
}

asio::awaitable<Error> setTemp(std::shared_ptr<Client> client, schema::SetTempReq req) {
  auto op = client->SetTemp(req.Temp);
  co_return co_await std::move(op);
}

asio::awaitable<Error> setFanLevel(std::shared_ptr<Client> client, schema::FanSpeedReq req) {
  auto op = client->SetFanSpeed(req.Speed);
  co_return co_await std::move(op);
}

asio::awaitable<Error> setNewFan(std::shared_ptr<Client> client, schema::SetNewFanReq req) {
  auto op = client->SetNewFan(req.Mode);
  co_return co_await std::move(op);
}

// Only gates three to five have a settable level; any other gate text does nothing.
asio::awaitable<Error> setFanValue(std::shared_ptr<Client> client, schema::FanValveReq req) {
  asio::awaitable<Error> (Client::*setLevel)(uint16_t) = nullptr;
  if (req.FanValve == "03") setLevel = &Client::SetFanGateThreeLevel;
  if (req.FanValve == "04") setLevel = &Client::SetFanGateFourLevel;
  if (req.FanValve == "05") setLevel = &Client::SetFanGateFiveLevel;
  if (setLevel == nullptr) co_return Error{};
  auto op = ((*client).*setLevel)(req.Value);
  co_return co_await std::move(op);
}

asio::awaitable<Error> setFan(std::shared_ptr<Client> client, schema::SetValvePowerReq req) {
  auto op = client->SetValvePower(req);
  co_return co_await std::move(op);
}

}  // namespace

Error RegisterCommandHandlers(const CommandRegistrar& registrar, ClientLookup lookup) {
  const std::pair<const char*, nimbra::v2::CmdCallbackFun> handlers[] = {
      {"setPower", handlerFor("setPower", lookup, &setPower)},
      {"setMode", handlerFor("setMode", lookup, &setMode)},
      {"setTemp", handlerFor("setTemp", lookup, &setTemp)},
      {"setFanLevel", handlerFor("setFanLevel", lookup, &setFanLevel)},
      {"setNewFan", handlerFor("setNewFan", lookup, &setNewFan)},
      {"setFanValue", handlerFor("setFanValue", lookup, &setFanValue)},
      {"setFan", handlerFor("setFan", lookup, &setFan)},
  };
  for (const auto& [cmd, handler] : handlers) {
    if (Error err = registrar(cmd, handler)) return err;
  }
  return {};
}

}  // namespace ahu
