// The MQTT session with the platform's broker: Connect and Close.
#include <fmt/format.h>

#include <asio/post.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/blocking.h"
#include "base/log/fatal.h"
#include "base/log/log.h"
#include "base/mqtt/client.h"
#include "base/text/hex.h"
#include "metrics/gateway.h"
#include "nimbra-sdk/logger/logger.h"
#include "nimbra-sdk/v2/broker.h"
#include "nimbra-sdk/v2/session.h"
#include "nimbra-sdk/v2/stored_uplink.h"

namespace nimbra::v2 {
namespace {

// "%x" of the device id: lower-case digits of the magnitude, a minus sign for negative ids
// (fmt takes the magnitude as unsigned, so INT64_MIN is safe).
std::string clientIdOf(int64_t deviceId) { return fmt::format("{:x}", deviceId); }

// Before every connection attempt: a fresh token (its outcome ignored; on failure the
// previous token stands), then the identity as user name and the token as password.
asio::awaitable<ahu::mqtt::Credentials> freshCredentials(Gateway& gateway, std::string clientId) {
  auto authenticate = ahu::async::RunBlocking([&gateway] { return gateway.Authentication(); });
  co_await std::move(authenticate);
  co_return ahu::mqtt::Credentials{std::move(clientId),
                                   ahu::text::EncodeHex(gateway.AccessToken())};
}

// Only the command topic reaches the dispatcher; everything else is acknowledged unread.
// Once a command of more than 1 MiB is done with (its copies freed), the memory it took
// is given back to the system.
asio::awaitable<void> deliver(Gateway& gateway, ahu::mqtt::Message message) {
  if (message.topic != "c") co_return;
  constexpr std::size_t kLargeCommand = std::size_t{1} << 20;
  const bool large = message.payload.size() > kLargeCommand;
  auto handle = gateway.commandHandler(std::move(message));
  co_await std::move(handle);
  if (large) ahu::async::PostBlocking(ahu::async::GiveBackFreedMemory);
}

}  // namespace

asio::awaitable<void> Gateway::Connect() {
  Session& s = session();
  if (s.connectStarted) co_return;  // one session per gateway; mqttClient_ is written once
  s.connectStarted = true;
  if (s.closeSignal.Fired()) co_return;  // closed before it began: nothing to set up

  const std::string addr = AccessAddr();  // read once: later authentications don't move us
  const auto broker = ParseBrokerUrl(BrokerUrl(config_.UseTls, addr));
  if (!broker) {
    logger::Tracef(config_.Logger.get(), "{}", fmt::format("invalid broker address \"{}\"", addr));
    auto closed = s.closeSignal.Wait();
    co_await std::move(closed);
    co_return;
  }

  const std::string clientId = clientIdOf(DeviceId());
  ahu::mqtt::ClientOptions options;
  options.host = broker->host;
  options.port = broker->port;
  options.tls = broker->tls;
  if (broker->tls) {
    options.tlsFiles = {config_.CaFile, config_.KeyFile};
    options.caFile = config_.BrokerCaFile;
  }
  options.clientId = clientId;
  options.timings = timings_.mqtt;
  options.credentials = [this, clientId] { return freshCredentials(*this, clientId); };
  options.onAttempt = [] { ahu::metrics::Gateway().mqttConnectionAttempts.Inc(); };
  options.onConnect = [this] { logger::Tracef(config_.Logger.get(), "{}", "成功接入平台"); };
  options.onConnectionLost = [this](const std::string& error) {
    ahu::metrics::Gateway().mqttConnectionLosses.Inc();
    logger::Tracef(config_.Logger.get(), "与平台断开连接[{}]!", error);
  };
  options.onAttemptFailed = [this](const std::string& error) {
    logger::Tracef(config_.Logger.get(), "{}", error);
  };
  // Messages dropped or skipped, handlers that threw: a warning record of the gateway log,
  // whatever Nimbra.Debug says (the client already limits how often).
  options.onWarning = [](const std::string& text) { ahu::log::Warningf("MQTT session: {}", text); };
  options.onMessage = [this](ahu::mqtt::Message m) { return deliver(*this, std::move(m)); };
  options.onIncomingDropped = [](ahu::mqtt::IncomingDrop why) {
    ahu::metrics::Gateway().DownlinkDropped(why == ahu::mqtt::IncomingDrop::QueueFull
                                                ? ahu::metrics::DownlinkDrop::QueueFull
                                                : ahu::metrics::DownlinkDrop::TooLarge);
  };
  options.onPublishAcknowledged = CountUplinkAcknowledged;
  options.onPublishDropped = CountUplinkDropped;
  if (stored_) stored_->Hook(options);  // the on-disk store's forwarder sends the uplink

  try {
    mqttClient_ = ahu::mqtt::Client::Create(io_, std::move(options));
  } catch (const std::exception& e) {
    ahu::log::ExitWithError(e.what());
  }
  if (stored_) stored_->Attach(mqttClient_.get());
  mqttClient_->Start();

  auto closed = s.closeSignal.Wait();
  co_await std::move(closed);
  auto disconnect = mqttClient_->Disconnect();
  co_await std::move(disconnect);
}

ahu::mqtt::State Gateway::MqttState() const {
  return mqttClient_ ? mqttClient_->state() : ahu::mqtt::State::NotConnected;
}

size_t Gateway::MqttStoredMessages() const {
  return mqttClient_ ? mqttClient_->StoredMessages() : 0;
}

void Gateway::SampleMetrics() const {
  auto& m = ahu::metrics::Gateway();
  m.mqttSessionUp.Set(MqttState() == ahu::mqtt::State::Connected);
  m.mqttStoredMessages.Set(static_cast<int64_t>(MqttStoredMessages()));
  const StoreFigures store = GetStoreFigures();
  m.storeEnabled.Set(store.enabled);
  m.storeMessages.Set(static_cast<int64_t>(store.messages));
  m.storeBytes.Set(static_cast<int64_t>(store.bytes));
  m.storeWritten.Set(store.written);
  m.storeForwarded.Set(store.forwarded);
  m.storeAcknowledged.Set(store.acknowledged);
  m.storeDropped.Set(store.dropped);
}

void Gateway::Close() {
  // The signal lives on the io thread; from anywhere else, fire it there.
  if (io_.get_executor().running_in_this_thread()) {
    session().closeSignal.Fire();
    return;
  }
  asio::post(io_, [this] { session().closeSignal.Fire(); });
}

}  // namespace nimbra::v2
