// The uplink through the on-disk store, against the scripted broker on simulated time:
// what gathers while the broker is away goes first in the order written, across lost
// sessions and a restart; the size limit; a store that cannot be used.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/store/settings.h"
#include "metrics/gateway.h"
#include "tests/nimbra-sdk/support/fake_platform.h"
#include "tests/nimbra-sdk/support/support.h"
#include "tests/support/mqtt/broker.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::TempDir;

const std::string kPayloadPrefix = "payload:";

// The published bytes of every "payload:" line captured, in order.
std::vector<std::string> PrintedPayloads(StdoutCapture& out) {
  std::vector<std::string> payloads;
  for (const std::string& record : out.Records()) {
    if (record.starts_with(kPayloadPrefix) && record.ends_with('\n')) {
      payloads.push_back(
          record.substr(kPayloadPrefix.size(), record.size() - kPayloadPrefix.size() - 1));
    }
  }
  return payloads;
}

std::vector<std::string> Records(StdoutCapture& out, const std::string& containing) {
  std::vector<std::string> found;
  for (const std::string& record : out.Records()) {
    if (record.find(containing) != std::string::npos) found.push_back(record);
  }
  return found;
}

class StoredUplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    platform_.SetAccessAddr(broker_->Address());
    broker_->SetConnack([this](int) -> uint8_t { return refusing_ ? 3 : 0; });
    settings_.dir = (dir_.path() / "store").string();
  }

  // A gateway with the store open, its session started.
  std::unique_ptr<RunningGateway> StartGateway() {
    return std::make_unique<RunningGateway>(
        platform_.BaseUrl(), nimbra::v2::Timings{},
        [this](nimbra::v2::Gateway& g) { g.OpenStore(settings_); });
  }

  // `n` status reports with `params`, numbered from `first` through the sub-device id.
  // From the test's thread, with a store: they are posted to the cloud link's thread.
  static void Report(RunningGateway& gw, int first, int n, const nlohmann::json& params) {
    for (int i = first; i < first + n; ++i) {
      EXPECT_FALSE(gw.gateway().ReportStatus("S" + std::to_string(i), "status",
                                             ahu::json::ParamsOf(params)));
    }
  }

  std::vector<std::string> BrokerPayloads() {
    std::vector<std::string> payloads;
    for (const auto& p : broker_->Publishes()) payloads.push_back(p.payload);
    return payloads;
  }

  TempDir dir_;
  FakePlatform platform_;
  BrokerThread broker_;
  std::atomic<bool> refusing_{false};
  ahu::store::Settings settings_;
  const nlohmann::json status_ = {{"power", 1}, {"mode", 2}, {"set_temp", 24}};
};

uint64_t Acknowledged(ahu::metrics::Uplink u) {
  return ahu::metrics::Gateway().uplinkAcknowledged[ahu::metrics::Index(u)]->Value();
}

TEST_F(StoredUplinkTest, WhatGatheredWhileTheBrokerRefusedGoesFirstInTheOrderWritten) {
  using ahu::metrics::Uplink;
  const uint64_t sendsBefore = Acknowledged(Uplink::DevSend);
  const uint64_t loginsBefore = Acknowledged(Uplink::DevLogin);
  StdoutCapture out;
  refusing_ = true;
  auto gw = StartGateway();
  Report(*gw, 0, 300, status_);
  gw->OnIo([&] { EXPECT_FALSE(gw->gateway().SubDeviceLogin("gw-code", "late")); });
  ASSERT_TRUE(gw->RunUntil([&] { return gw->gateway().GetStoreFigures().written == 301; }));
  EXPECT_TRUE(broker_->Publishes().empty());

  refusing_ = false;
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 1; }));
  Report(*gw, 300, 20, status_);
  ASSERT_TRUE(gw->RunUntil([&] { return broker_->Publishes().size() == 321; }));
  auto expected = PrintedPayloads(out);
  ASSERT_EQ(expected.size(), 320u);
  const auto received = BrokerPayloads();
  ASSERT_EQ(received.size(), 321u);
  // The devLogin made after the first 300 reports comes in its place, with its own time.
  EXPECT_NE(received[300].find(R"({"action":"devLogin","msgId":1,"deviceCode":"gw-code",)"
                               R"("subDeviceId":"late","timestamp":)"),
            std::string::npos)
      << received[300];
  std::vector<std::string> reports(received.begin(), received.begin() + 300);
  reports.insert(reports.end(), received.begin() + 301, received.end());
  EXPECT_EQ(reports, expected);  // the very bytes printed, timestamps included
  for (const auto& p : broker_->Publishes()) EXPECT_EQ(p.qos, 1);

  // Everything acknowledged leaves the store.
  EXPECT_TRUE(gw->RunUntil([&] {
    const auto f = gw->gateway().GetStoreFigures();
    return f.acknowledged == 321 && f.messages == 0;
  })) << gw->gateway().GetStoreFigures().messages;
  const auto f = gw->gateway().GetStoreFigures();
  EXPECT_TRUE(f.enabled);
  EXPECT_EQ(f.forwarded, 321u);
  EXPECT_EQ(f.dropped, 0u);

  // Counted by kind at the broker's acknowledgement, read back from the stored payload;
  // the store's figures reach the metrics when they are sampled.
  EXPECT_EQ(Acknowledged(Uplink::DevSend) - sendsBefore, 320u);
  EXPECT_EQ(Acknowledged(Uplink::DevLogin) - loginsBefore, 1u);
  auto& m = ahu::metrics::Gateway();
  gw->OnIo([&] { gw->gateway().SampleMetrics(); });
  EXPECT_EQ(m.storeEnabled.Value(), 1);
  EXPECT_EQ(m.storeWritten.Value(), 321u);
  EXPECT_EQ(m.storeForwarded.Value(), 321u);
  EXPECT_EQ(m.storeAcknowledged.Value(), 321u);
  EXPECT_EQ(m.storeMessages.Value(), 0);
  EXPECT_GT(m.storeBytes.Value(), 0);
  EXPECT_EQ(m.mqttSessionUp.Value(), 1);
}

TEST_F(StoredUplinkTest, AcrossLostSessionsEveryMessageArrivesAndFirstArrivalsKeepTheOrder) {
  StdoutCapture out;
  auto gw = StartGateway();
  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 1; }));
  for (int round = 0; round < 4; ++round) {
    const std::size_t before = broker_->Publishes().size();
    Report(*gw, round * 250, 250, status_);
    // While the last of them are on their way.
    ASSERT_TRUE(gw->RunUntil([&] { return broker_->Publishes().size() >= before + 100; }));
    broker_->DropConnection();
    ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == round + 2; }));
  }
  const auto expected = PrintedPayloads(out);
  ASSERT_EQ(expected.size(), 1000u);
  const std::set<std::string> all(expected.begin(), expected.end());
  auto firstArrivals = [&] {
    std::vector<std::string> first;
    std::set<std::string> seen;
    for (auto& p : BrokerPayloads()) {
      if (seen.insert(p).second) first.push_back(p);
    }
    return first;
  };
  ASSERT_TRUE(gw->RunUntil([&] { return firstArrivals().size() == all.size(); }))
      << firstArrivals().size();
  EXPECT_EQ(firstArrivals(), expected);
}

TEST_F(StoredUplinkTest, ABacklogOutlivesTheGatewayAndGoesOutFirstAfterTheRestart) {
  StdoutCapture out;
  refusing_ = true;
  {
    auto gw = StartGateway();
    Report(*gw, 0, 100, status_);
    ASSERT_TRUE(gw->RunUntil([&] { return gw->gateway().GetStoreFigures().written == 100; }));
    gw->OnIo([&] { gw->gateway().CloseStore(); });
    EXPECT_FALSE(gw->gateway().GetStoreFigures().enabled);
  }
  refusing_ = false;
  nimbra::v2::StoreFigures atOpen;
  auto gw = std::make_unique<RunningGateway>(platform_.BaseUrl(), nimbra::v2::Timings{},
                                             [&](nimbra::v2::Gateway& g) {
                                               g.OpenStore(settings_);
                                               atOpen = g.GetStoreFigures();
                                             });
  EXPECT_TRUE(atOpen.enabled);
  EXPECT_EQ(atOpen.messages, 100u);
  // New reports at once, while the backlog is still being read back: they wait their turn.
  Report(*gw, 100, 10, status_);
  ASSERT_TRUE(gw->RunUntil([&] { return broker_->Publishes().size() == 110; }));
  EXPECT_EQ(BrokerPayloads(), PrintedPayloads(out));
}

TEST_F(StoredUplinkTest, WhenTheStoreIsFullTheOldestGoFirstWithOneWarning) {
  StdoutCapture out;
  settings_.maxMB = 1;
  refusing_ = true;
  // About 3 kB each: 1,000 of them are three times the limit.
  const nlohmann::json big = {{"power", 1}, {"note", std::string(3000, 'x')}};
  {
    auto gw = StartGateway();
    Report(*gw, 0, 1000, big);
    ASSERT_TRUE(gw->RunUntil([&] { return gw->gateway().GetStoreFigures().written == 1000; }));
    const auto f = gw->gateway().GetStoreFigures();
    EXPECT_LE(f.bytes, uint64_t{1} << 20);
    EXPECT_GT(f.dropped, 500u);
    EXPECT_EQ(f.messages + f.dropped, 1000u);
    const auto warnings = Records(out, "uplink store full (1 MB): ");
    ASSERT_EQ(warnings.size(), 1u);  // at most one a minute
    EXPECT_NE(warnings[0].find("[WARN]"), std::string::npos) << warnings[0];
  }
  // What the disk kept is the newest messages, and they go out in order after a restart.
  refusing_ = false;
  auto gw = StartGateway();
  const uint64_t kept = gw->gateway().GetStoreFigures().messages;
  ASSERT_GT(kept, 200u);
  ASSERT_TRUE(gw->RunUntil([&] { return broker_->Publishes().size() == kept; }));
  const auto printed = PrintedPayloads(out);
  ASSERT_EQ(printed.size(), 1000u);
  EXPECT_EQ(BrokerPayloads(), std::vector<std::string>(printed.end() - kept, printed.end()));
}

// A disk that fills up: the store gives up with one error record; what it did not write,
// and what comes after, goes out from memory in order, and what it had written alone
// goes out after the next start.
TEST_F(StoredUplinkTest, AFullDiskEndsTheStoreAndNothingIsLost) {
  StdoutCapture out;
  settings_.maxPageCount = 400;  // 1.6 MB: more than the forwarder keeps in memory (1 MB)
  refusing_ = true;
  const nlohmann::json big = {{"power", 1}, {"note", std::string(1000, 'x')}};
  {
    auto gw = StartGateway();
    Report(*gw, 0, 2500, big);  // about 2.5 MB
    ASSERT_TRUE(gw->RunUntil([&] { return !gw->gateway().GetStoreFigures().enabled; }));
    const auto errors = Records(out, "\" failed: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("[ERRO] uplink store \"" + settings_.dir + "/uplink.db\" failed: "),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("no longer kept on disk until the gateway restarts"),
              std::string::npos)
        << errors[0];
    Report(*gw, 2500, 10, big);  // after the failure
    refusing_ = false;
    const auto printed = PrintedPayloads(out);
    ASSERT_EQ(printed.size(), 2510u);
    ASSERT_TRUE(gw->RunUntil([&] {
      const auto received = BrokerPayloads();
      return !received.empty() && received.back() == printed.back();
    }));
    // In the order written, leaving out what waits on disk for the next start.
    std::size_t at = 0;
    for (const auto& payload : BrokerPayloads()) {
      while (at < printed.size() && printed[at] != payload) ++at;
      ASSERT_LT(at, printed.size()) << "out of order or unknown: " << payload.substr(0, 80);
      ++at;
    }
  }
  settings_.maxPageCount = 0;
  auto gw = StartGateway();
  const auto printed = PrintedPayloads(out);
  auto missing = [&] {
    const auto received = BrokerPayloads();
    const std::set<std::string> got(received.begin(), received.end());
    std::size_t n = 0;
    for (const auto& p : printed) n += got.count(p) == 0;
    return n;
  };
  EXPECT_TRUE(gw->RunUntil([&] { return missing() == 0; })) << missing() << " never arrived";
}

TEST_F(StoredUplinkTest, AStoreThatCannotBeUsedLeavesTheGatewayAsItIsWithoutOne) {
  StdoutCapture out;
  std::ofstream(dir_.path() / "file") << "not a directory";
  settings_.dir = (dir_.path() / "file").string();
  auto gw = StartGateway();
  const auto errors = Records(out, "cannot be used: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[ERRO] uplink store \"" + settings_.dir + "/uplink.db\""),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("; going on without it"), std::string::npos) << errors[0];
  EXPECT_FALSE(gw->gateway().GetStoreFigures().enabled);

  ASSERT_TRUE(gw->RunUntil([&] { return gw->log().Count(kOnConnect) == 1; }));
  gw->OnIo([&] { Report(*gw, 0, 5, status_); });  // the MQTT client's own thread
  ASSERT_TRUE(gw->RunUntil([&] { return broker_->Publishes().size() == 5; }));
  EXPECT_EQ(BrokerPayloads(), PrintedPayloads(out));
}

}  // namespace
}  // namespace ahu::testing
