#pragma once
// The cloud link: the gateway's identity on the Nimbra platform and its MQTT session.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/mqtt/message.h"
#include "base/mqtt/timings.h"
#include "nimbra-sdk/config/config.h"
#include "nimbra-sdk/protocal/protocal.h"
#include "nimbra-sdk/schema/schema.h"

namespace asio {
class io_context;
}
namespace ahu::http {
class Client;
}
namespace ahu::mqtt {
class Client;
enum class State;
}  // namespace ahu::mqtt
namespace ahu::store {
struct Settings;
}

namespace nimbra::v2 {

using ahu::Error;

// A handler for one command name; it gets its own copy of the envelope.
using CmdCallbackFun = std::function<asio::awaitable<Error>(protocal::CloudSend)>;
// The "report" command: (device code, sub-device identifier).
using DeviceReportCommandCb =
    std::function<Error(const std::string& deviceCode, const std::string& subDeviceId)>;

// What the on-disk store of uplink messages holds and has done; all 0 without one.
struct StoreFigures {
  bool enabled = false;    // a store is in use (opened, and not failed or closed)
  uint64_t messages = 0;   // in the store on disk, at its last commit
  uint64_t bytes = 0;      // on disk: the pages in use, at its last commit
  uint64_t written = 0;    // committed to disk, since the start (as every count below)
  uint64_t forwarded = 0;  // handed to the MQTT session (a resend counts again)
  uint64_t acknowledged = 0;
  uint64_t dropped = 0;  // dropped, oldest first, because the store was full
};

class StoredUplink;
class UplinkCrossing;

struct Timings {
  std::chrono::milliseconds commandOffer{5'000};  // offer of an envelope to the command queue
  std::chrono::milliseconds httpTimeout{30'000};  // one whole HTTP exchange
  // How often the cloud link's thread takes the uplink messages of other threads while
  // they keep coming (crossing.h); 0: each batch wakes it.
  std::chrono::microseconds uplinkWindow{2'000};
  ahu::mqtt::Timings mqtt;
};

class Gateway {
 public:
  Gateway(config::Config& config, asio::io_context& io, Timings timings);
  virtual ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- registration and authentication (blocking HTTP; never on the io thread) ----
  std::pair<std::shared_ptr<schema::RegisterData>, Error> Register();
  std::pair<std::shared_ptr<schema::DeviceAuthData>, Error> Authentication();

  // ---- MQTT session ----
  // Runs the session until Close; then disconnects and returns.
  asio::awaitable<void> Connect();
  // Fires the close signal; safe to call more than once.
  void Close();

  // ---- uplink (topic "s"); errors only when the message cannot be written ----
  // Any thread: a message made on another thread than the io thread's is handed over to
  // it (in order, see crossing.h), which alone touches the MQTT client and the store.
  virtual Error SubDeviceLogin(const std::string& deviceCode, const std::string& subDeviceId);
  virtual Error SubDeviceLogout(const std::string& deviceCode, const std::string& subDeviceId);
  virtual Error ReportStatus(const std::string& subDeviceId, const std::string& cmd,
                             const ahu::json::Params& params);
  // Whether ReportStatus writes its "payload:" line on standard output (the default) or
  // not (Server.PayloadLines false); the message is published either way. Set it before
  // reports are made.
  void SetPayloadLines(bool on) { payloadLines_.store(on, std::memory_order_relaxed); }

  // ---- the on-disk store of uplink messages (off unless Nimbra.StoreDir is set) ----
  // Opens it when `settings` enable it: blocking disk work, before the event loop runs
  // and before Connect. A store that cannot be used gives an error record, and the
  // gateway goes on without one.
  void OpenStore(const ahu::store::Settings& settings);
  // Commits what waits for the disk (at most `limit` long) and ends the store's use, for
  // shutdown; on the io thread. Nothing without a store.
  void CloseStore(std::chrono::milliseconds limit = std::chrono::seconds(2));
  StoreFigures GetStoreFigures() const;  // any thread

  // ---- downlink dispatch (topic "c") ----
  Error RegisterCommand(const std::string& cmd, CmdCallbackFun f);
  void SetReportCommandCallback(DeviceReportCommandCb cb);
  asio::awaitable<void> commandHandler(ahu::mqtt::Message message);

  // ---- read-only views, for the MQTT credentials and for tests ----
  int64_t DeviceId() const { return deviceId_; }
  const std::string& DeviceKey() const { return deviceKey_; }
  const std::string& DeviceIdentifier() const { return deviceIdentifier_; }
  const std::string& AccessToken() const { return accessToken_; }  // raw bytes
  const std::string& AccessAddr() const { return accessAddr_; }
  const config::Config& Settings() const { return config_; }
  // The MQTT session's state (NotConnected before Connect has made it); on the io thread.
  ahu::mqtt::State MqttState() const;
  // Messages in the MQTT session's store (0 before Connect has made it); on the io thread.
  size_t MqttStoredMessages() const;
  // Copies the session's state and store size and the on-disk store's figures into the
  // gateway's metrics (metrics/gateway.h), before they are read; on the io thread.
  void SampleMetrics() const;

 private:
  struct Session;  // close signal, command queue and MQTT state (v2/session.cpp)
  // Made on first use, on the io thread (everything that needs it runs there).
  Session& session();
  // Publishes an uplink message of the kind that `tag` names (as UplinkTag,
  // stored_uplink.h): here on the io thread, else handed over to it.
  void uplink(std::string_view payload, uint8_t tag);
  // The io thread's half: to the store, or to the MQTT client once Connect has made it.
  void publishOnIo(std::string_view payload, uint8_t tag);

  config::Config& config_;
  asio::io_context& io_;
  Timings timings_;
  std::unique_ptr<ahu::http::Client> httpClient_;
  std::shared_ptr<ahu::mqtt::Client> mqttClient_;

  int64_t deviceId_ = 0;
  std::string deviceKey_;
  std::string deviceSecret_;  // a credential: never logged
  std::string deviceIdentifier_;
  std::string accessToken_;  // the token's bytes; a credential: never logged
  std::string accessAddr_;

  std::shared_ptr<Session> session_;
  std::shared_ptr<StoredUplink> stored_;  // set by OpenStore, before Connect
  std::shared_ptr<UplinkCrossing> crossing_;

  std::atomic<bool> payloadLines_{true};
  DeviceReportCommandCb reportCommandCb_;
  mutable std::shared_mutex cmdMutex_;
  std::map<std::string, CmdCallbackFun> cmdList_;
};

// Builds the gateway. With UseTls and a missing CaFile or KeyFile the process ends with
// "use tls: CaFile and CaKey must be provide".
std::shared_ptr<Gateway> NewGateway(config::Config& config, asio::io_context& io,
                                    Timings timings = {});

}  // namespace nimbra::v2
