// Uplink messages on topic "s": devLogin, devLogout and devSend.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/mqtt/client.h"
#include "metrics/gateway.h"
#include "nimbra-sdk/protocal/protocal.h"
#include "nimbra-sdk/v2/crossing.h"
#include "nimbra-sdk/v2/gateway.h"
#include "nimbra-sdk/v2/stored_uplink.h"

namespace nimbra::v2 {

using ahu::metrics::Uplink;

namespace {

constexpr uint8_t UplinkTagOf(Uplink kind) {
  return static_cast<uint8_t>(ahu::metrics::Index(kind) + 1);
}

}  // namespace

uint8_t UplinkTag(std::string_view payload) {
  constexpr std::string_view kAction = R"({"action":")";
  if (!payload.starts_with(kAction)) return 0;
  const std::string_view action = payload.substr(kAction.size());
  if (action.starts_with(R"(devSend")")) return UplinkTagOf(Uplink::DevSend);
  if (action.starts_with(R"(devLogin")")) return UplinkTagOf(Uplink::DevLogin);
  if (action.starts_with(R"(devLogout")")) return UplinkTagOf(Uplink::DevLogout);
  return 0;
}

void CountUplinkAcknowledged(uint8_t tag) {
  if (tag == 0 || tag > ahu::metrics::kUplinks) return;
  ahu::metrics::Gateway().UplinkAcknowledged(static_cast<Uplink>(tag - 1));
}

void CountUplinkDropped(uint8_t tag, ahu::mqtt::PublishDrop reason) {
  if (tag == 0 || tag > ahu::metrics::kUplinks) return;
  ahu::metrics::Gateway().UplinkDropped(static_cast<Uplink>(tag - 1),
                                        reason == ahu::mqtt::PublishDrop::StoreFull
                                            ? ahu::metrics::DropReason::StoreFull
                                            : ahu::metrics::DropReason::NotConnected);
}

namespace {

constexpr std::string_view kUplinkTopic = "s";
constexpr std::string_view kPayloadPrefix = "payload:";
// Room for the fixed keys of a login or logout message.
constexpr size_t kLoginReserve = 112;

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
// The client encodes the PUBLISH straight from `payload`; the store keeps a copy of it.
// Every message is counted as published here, by the kind its maker gave it (`tag`), and
// as dropped (not connected) when there is no session to hand it to; the session counts
// its acknowledgement or its drop by the same tag.
void publish(const std::shared_ptr<ahu::mqtt::Client>& client, StoredUplink* stored,
             std::string_view payload, uint8_t tag) {
  if (tag != 0) ahu::metrics::Gateway().UplinkPublished(static_cast<Uplink>(tag - 1));
  if (stored) {
    stored->Publish(std::string(payload));
  } else if (client) {
    client->Publish(kUplinkTopic, 1, false, payload, tag);
  } else {
    CountUplinkDropped(tag, ahu::mqtt::PublishDrop::NotConnected);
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

// A report's record and its stdout line, kept from one report to the next by each
// thread that reports: once they have held a report of some length, the next one as
// long or shorter is made without allocating.
struct ReportScratch {
  protocal::DevReport report;
  std::string line;
};

ReportScratch& reportScratch() {
  thread_local ReportScratch scratch;
  return scratch;
}

// A line that grew far beyond a status report's is not kept for good.
constexpr size_t kKeptLine = 16 * 1024;

}  // namespace

void Gateway::publishOnIo(std::string_view payload, uint8_t tag) {
  publish(mqttClient_, stored_.get(), payload, tag);
}

void Gateway::uplink(std::string_view payload, uint8_t tag) {
  if (io_.get_executor().running_in_this_thread()) {
    crossing_->Flush();  // what other threads handed over before goes first
    publishOnIo(payload, tag);
  } else {
    crossing_->Add(payload, tag);
  }
}

Error Gateway::SubDeviceLogin(const std::string& deviceCode, const std::string& subDeviceId) {
  std::string json;
  if (Error e = announce(json, "devLogin", deviceCode, subDeviceId)) return e;
  uplink(json, UplinkTagOf(Uplink::DevLogin));
  return {};
}

Error Gateway::SubDeviceLogout(const std::string& deviceCode, const std::string& subDeviceId) {
  std::string json;
  if (Error e = announce(json, "devLogout", deviceCode, subDeviceId)) return e;
  uplink(json, UplinkTagOf(Uplink::DevLogout));
  return {};
}

Error Gateway::ReportStatus(const std::string& subDeviceId, const std::string& cmd,
                            const ahu::json::Params& params) {
  ReportScratch& scratch = reportScratch();
  protocal::DevReport& report = scratch.report;
  report.SubDeviceId.assign(subDeviceId);
  report.DeviceCode.assign(config_.DeviceCode);
  report.TimeStamp = nowSeconds();
  report.Data.Cmd.assign(cmd);
  report.Data.Params = params;
  // One buffer holds the whole stdout line; the published bytes are the JSON inside it.
  std::string& line = scratch.line;
  line.assign(kPayloadPrefix);
  const Error written = writeInto(line, report);
  report.Data.Params = {};      // borrowed for this call only
  if (written) return written;  // params with no JSON form
  line.push_back('\n');
  // Every report, whatever the debug switch says, unless payload lines are off; in the
  // journal, an info line.
  if (payloadLines_.load(std::memory_order_relaxed)) {
    ahu::log::WriteStdout(line, ahu::log::Priority::Info);
  }
  const std::string_view json =
      std::string_view(line).substr(kPayloadPrefix.size(), line.size() - kPayloadPrefix.size() - 1);
  uplink(json, UplinkTagOf(Uplink::DevSend));
  if (line.capacity() > kKeptLine) std::string().swap(line);
  return {};
}

}  // namespace nimbra::v2
