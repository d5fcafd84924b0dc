// Downlink command dispatch: envelopes from topic "c" to the registered handlers.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/tcp/timer.h"
#include "metrics/gateway.h"
#include "nimbra-sdk/logger/logger.h"
#include "nimbra-sdk/protocal/read.h"
#include "nimbra-sdk/v2/session.h"

namespace nimbra::v2 {
namespace {

using ahu::metrics::CommandOutcome;

// The registered handlers count their own outcomes; these are the ones that none sees.
void countCommand(std::string_view cmd, CommandOutcome outcome) {
  ahu::metrics::Gateway().CommandDone(ahu::metrics::CommandFromName(cmd), outcome);
}

// A handler gets an envelope of its own: the data record is copied too, not shared.
protocal::CloudSend copyOf(const protocal::CloudSend& envelope) {
  protocal::CloudSend copy = envelope;
  if (envelope.Data) copy.Data = std::make_shared<protocal::Data>(*envelope.Data);
  return copy;
}

// A handler that throws is treated as one that failed; the dispatch task goes on. So is
// one whose copy of the envelope cannot be made.
asio::awaitable<Error> runHandler(CmdCallbackFun handler, protocal::CloudSend envelope) {
  try {
    auto run = handler(copyOf(envelope));
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    co_return Error::New(e.what());
  }
}

// Reads the payload as an envelope. False when it is none: with the decoder's reason in
// `error` when it is not JSON (or reading it threw: std::bad_alloc, say), with no reason
// when the value does not map onto an envelope.
bool readEnvelope(std::string_view payload, protocal::CloudSend& envelope, std::string& error) {
  try {
    return protocal::ReadCloudSend(payload, envelope, error) == protocal::EnvelopeRead::Envelope;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

Error runReportCallback(const DeviceReportCommandCb& callback,
                        const protocal::CloudSend& envelope) {
  try {
    return callback(envelope.DeviceCode, envelope.SubDeviceId);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Offers the envelope to the command queue until it is taken or `limit` has passed.
// The losing side of the race is cancelled (channel sends support per-operation
// cancellation), so nothing is left waiting on the queue afterwards.
asio::awaitable<void> offerCommand(ahu::async::Channel<protocal::CloudSend>& queue,
                                   protocal::CloudSend envelope, std::chrono::milliseconds limit,
                                   logger::Interface* log) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  ahu::tcp::Timer deadline(ahu::tcp::ContextExecutor(co_await asio::this_coro::executor), limit);
  auto send = queue.async_send(asio::error_code{}, std::move(envelope), kNoThrow);
  auto expire = deadline.async_wait(kNoThrow);
  auto race = std::move(send) || std::move(expire);
  const auto outcome = co_await std::move(race);
  if (outcome.index() == 1 && !std::get<0>(std::get<1>(outcome))) {
    logger::Tracef(log, "command message write timeout");
  }
}

}  // namespace

Error Gateway::RegisterCommand(const std::string& cmd, CmdCallbackFun f) {
  {
    std::shared_lock lock(cmdMutex_);
    if (cmdList_.contains(cmd)) return Error::New("重复注册");
  }
  std::unique_lock lock(cmdMutex_);
  // A registration that raced past the check above still must not replace the first.
  if (!cmdList_.emplace(cmd, std::move(f)).second) return Error::New("重复注册");
  return {};
}

void Gateway::SetReportCommandCallback(DeviceReportCommandCb cb) {
  reportCommandCb_ = std::move(cb);
}

// An envelope without a data record (the key absent or null, or the payload null)
// carries no command: it is logged with an empty command name, no handler runs, and it
// is offered to the command queue like any other envelope.
asio::awaitable<void> Gateway::commandHandler(ahu::mqtt::Message message) {
  logger::Interface* log = config_.Logger.get();
  protocal::CloudSend envelope;
  std::string error;
  if (!readEnvelope(message.payload, envelope, error)) {
    // Not JSON: the decoder's reason. Not an envelope: dropped quietly.
    if (!error.empty()) logger::Tracef(log, "error message format :{}", error);
    co_return;
  }

  const std::string cmd = envelope.Data ? envelope.Data->Cmd : std::string();
  logger::Tracef(log, "gateway receiving command:{}", cmd);

  if (envelope.Data) {
    if (cmd == "report" && reportCommandCb_) {
      const Error err = runReportCallback(reportCommandCb_, envelope);
      countCommand(cmd, err ? CommandOutcome::Failed : CommandOutcome::Ok);
      if (err) logger::Tracef(log, "执行指令失败:{}", cmd);
      co_return;
    }
    CmdCallbackFun handler;
    {
      std::shared_lock lock(cmdMutex_);
      if (auto it = cmdList_.find(cmd); it != cmdList_.end()) handler = it->second;
    }
    if (handler) {
      auto run = runHandler(std::move(handler), envelope);
      if (co_await std::move(run)) logger::Tracef(log, "执行指令失败:{}", cmd);
    } else {
      countCommand(cmd, CommandOutcome::NoHandler);
    }
  } else {
    countCommand(cmd, CommandOutcome::NoHandler);  // no record: no command to run
  }
  auto offer =
      offerCommand(session().commandQueue, std::move(envelope), timings_.commandOffer, log);
  co_await std::move(offer);
}

}  // namespace nimbra::v2
