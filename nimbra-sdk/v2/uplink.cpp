// Uplink messages on topic "s": devLogin, devLogout and devSend.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/mqtt/client.h"
#include "nimbra-sdk/protocal/protocal.h"
#include "nimbra-sdk/v2/crossing.h"
#include "nimbra-sdk/v2/gateway.h"
#include "nimbra-sdk/v2/stored_uplink.h"

namespace nimbra::v2 {
namespace {

constexpr std::string_view kUplinkTopic = "s";
constexpr std::string_view kPayloadPrefix = "payload:";
// Room for the fixed keys of a message; a status report's params add about 600 bytes.
constexpr size_t kLoginReserve = 112;
constexpr size_t kReportReserve = 1024;

int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// QoS 1, not retained; the outcome is never reported. Before Connect has made the
// client there is no session to hand the message to, so it is dropped. That leaves no gap
// at start-up: Connect makes the client in its first turn on the io thread, before the
// device server's task (spawned after it) accepts a terminal; only an unusable broker
// address leaves the gateway without a client, and then for good.
// With the on-disk store, every message goes through it instead, from the start
// (stored_uplink.h), and `client` is not read: Connect may be setting it meanwhile.
void publish(const std::shared_ptr<ahu::mqtt::Client>& client, StoredUplink* stored,
             std::string payload) {
  if (stored) {
    stored->Publish(std::move(payload));
  } else if (client) {
    client->Publish(std::string(kUplinkTopic), 1, false, std::move(payload));
  }
}

// Writes `message` into `out`, which may already hold a prefix.
template <class Record>
Error writeInto(std::string& out, const Record& message) {
  ahu::json::Writer writer(out);
  return ahu::json::Write(writer, message);
}

Error announce(std::string& json, const char* action, const std::string& deviceCode,
               const std::string& subDeviceId) {
  const protocal::DevLogin message{action, 1, deviceCode, subDeviceId, nowSeconds()};
  json.reserve(kLoginReserve + deviceCode.size() + subDeviceId.size());
  return writeInto(json, message);
}

}  // namespace

void Gateway::publishOnIo(std::string_view payload) {
  publish(mqttClient_, stored_.get(), std::string(payload));
}

void Gateway::uplink(std::string_view payload) {
  if (io_.get_executor().running_in_this_thread()) {
    publishOnIo(payload);
  } else {
    crossing_->Add(payload);
  }
}

Error Gateway::SubDeviceLogin(const std::string& deviceCode, const std::string& subDeviceId) {
  std::string json;
  if (Error e = announce(json, "devLogin", deviceCode, subDeviceId)) return e;
  uplink(json);
  return {};
}

Error Gateway::SubDeviceLogout(const std::string& deviceCode, const std::string& subDeviceId) {
  std::string json;
  if (Error e = announce(json, "devLogout", deviceCode, subDeviceId)) return e;
  uplink(json);
  return {};
}

Error Gateway::ReportStatus(const std::string& subDeviceId, const std::string& cmd,
                            const ahu::json::Params& params) {
  protocal::DevReport report;
  report.SubDeviceId = subDeviceId;
  report.DeviceCode = config_.DeviceCode;
  report.TimeStamp = nowSeconds();
  report.Data = {cmd, params};
  // One buffer holds the whole stdout line; the published bytes are the JSON inside it.
  std::string line;
  line.reserve(kReportReserve + subDeviceId.size() + report.DeviceCode.size() + cmd.size());
  line.append(kPayloadPrefix);
  if (Error e = writeInto(line, report)) return e;  // params with no JSON form
  line.push_back('\n');
  ahu::log::WriteStdout(line);  // every report, whatever the debug switch says
  uplink(std::string_view(line).substr(kPayloadPrefix.size(),
                                       line.size() - kPayloadPrefix.size() - 1));
  return {};
}

}  // namespace nimbra::v2
