#include "handlers.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json/json.h"
#include "base/log/log.h"
#include "metrics/gateway.h"
#include "schema/requests.h"

namespace ahu {

namespace {

using metrics::CommandOutcome;
using nimbra::protocal::CloudSend;
using server::Client;

// The unit operation that a command's record selects on the session, or none. The
// operation refers to the session, which the caller keeps alive until it has ended.
using Step = std::optional<asio::awaitable<Error>>;
template <class Req>
using Operation = Step (*)(Client&, const Req&);

// Runs a unit operation where its session lives and waits for its end. On the session's
// own thread (one io thread for everything) it is simply awaited; from another, it is
// started on the session's executor, so that the session's channels and timers are
// touched only there. The caller's cancellation is not passed on: it would be emitted on
// the caller's thread, into the session's operations. The operation ends on its own, as
// every hand-off is bounded (Client::Submit).
asio::awaitable<Error> onSession(asio::any_io_executor executor, asio::awaitable<Error> step) {
  const auto here = co_await asio::this_coro::executor;
  if (!executor || executor == here) co_return co_await std::move(step);
  auto untied = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto run = asio::co_spawn(executor, std::move(step), untied);
  co_return co_await std::move(run);
}

// The steps every command takes: map the params onto a fresh record, log it, find the
// session and run the operation. Everything it uses is passed by value, so the coroutine
// frame owns it whatever happens to the handler object that started it.
// Where the handlers find their sessions, and whom they tell how each command ended.
struct Sessions {
  ClientLookup lookup;
  CommandObserver done;
};

template <class Req>
asio::awaitable<Error> runCommand(metrics::Command command, Sessions sessions,
                                  Operation<Req> operation, CloudSend envelope) {
  auto count = [&](CommandOutcome o) {
    metrics::Gateway().CommandDone(command, o);
    if (sessions.done) sessions.done(envelope.SubDeviceId, command, o);
  };
  // An envelope without a payload counts as an empty command with null params.
  const nimbra::protocal::Data payload = envelope.Data ? *envelope.Data : nimbra::protocal::Data{};
  Req req{};
  if (Error err = json::MapInto(payload.Params, req)) {
    log::Errorf("错误的指令参数{}", err.Text());
    count(CommandOutcome::BadParams);
    co_return err;
  }
  // The identifier comes from the platform's message: printed safe, as the session's.
  log::Debugf("指令:{}, 子设备Id:{}, 参数:{}", payload.Cmd,
              server::PrintableId(envelope.SubDeviceId), json::PrintForm(req));

  std::shared_ptr<Client> client = sessions.lookup(envelope.SubDeviceId);
  if (!client) {
    count(CommandOutcome::NoTerminal);
    co_return Error{};
  }
  Step step = operation(*client, req);
  if (!step) {
    count(CommandOutcome::Ok);  // a record that selects no operation does nothing
    co_return Error{};
  }
  const asio::any_io_executor executor = client->Executor();
  auto run = onSession(executor, std::move(*step));
  Error err = co_await std::move(run);
  // The session may have closed meanwhile, and this the last hold on it: it goes on its
  // own thread, with its timers and channels.
  const auto here = co_await asio::this_coro::executor;
  if (executor && executor != here) {
    asio::post(executor, [session = std::move(client)]() mutable { session.reset(); });
  }
  if (err) log::Errorf("执行命令出错:{}", err.Text());
  count(err ? CommandOutcome::Failed : CommandOutcome::Ok);
  co_return err;
}

// One row of the command table: the name, and the handler that maps the params onto `Req`
// and runs `operation`; the name is also the label its outcomes are counted under.
template <class Req>
std::pair<const char*, nimbra::v2::CmdCallbackFun> command(const char* name,
                                                           const Sessions& sessions,
                                                           Operation<Req> operation) {
  // Not a coroutine itself: it only starts runCommand with copies of what it holds.
  return {name,
          [command = metrics::CommandFromName(name), sessions, operation](CloudSend envelope) {
            return runCommand<Req>(command, sessions, operation, std::move(envelope));
          }};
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

Error RegisterCommandHandlers(const CommandRegistrar& registrar, ClientLookup lookup,
                              CommandObserver done) {
  using namespace schema;
  const Sessions sessions{std::move(lookup), std::move(done)};
  // Each command with its record and the unit operation on the session that it runs.
  const std::pair<const char*, nimbra::v2::CmdCallbackFun> handlers[] = {
      command<SetPowerReq>("setPower", sessions, &setPower),
      command<SetModeReq>("setMode", sessions,
                          [](Client& c, const auto& r) -> Step { return c.SetMode(r.Mode); }),
      command<SetTempReq>("setTemp", sessions,
                          [](Client& c, const auto& r) -> Step { return c.SetTemp(r.Temp); }),
      command<FanSpeedReq>("setFanLevel", sessions,
                           [](Client& c, const auto& r) -> Step { return c.SetFanSpeed(r.Speed); }),
      command<SetNewFanReq>("setNewFan", sessions,
                            [](Client& c, const auto& r) -> Step { return c.SetNewFan(r.Mode); }),
      command<FanValveReq>("setFanValue", sessions, &setFanValue),
      command<SetValvePowerReq>(
          "setFan", sessions, [](Client& c, const auto& r) -> Step { return c.SetValvePower(r); }),
  };
  for (const auto& [cmd, handler] : handlers) {
    if (Error err = registrar(cmd, handler)) return err;
  }
  return {};
}

}  // namespace ahu
