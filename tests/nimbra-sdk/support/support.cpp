/*
 * Builds gateways for tests and records what they log. GatewayUnderTest only constructs one, while
 * RunningGateway also registers, authenticates and spawns Connect on its loop. Log lines are
 * stored under a mutex, and the counting methods work on a copy taken by Lines.
 */
#include "support.h"

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "base/log/log.h"

namespace ahu::testing {

using namespace std::chrono_literals;

void RecordingLogger::Trace(const nimbra::logger::Context&, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back({std::string(message), Clock::now()});
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> RecordingLogger::Texts() const {
  std::vector<std::string> texts;
  for (auto& line : Lines()) texts.push_back(line.text);
  return texts;
}

int RecordingLogger::Count(std::string_view text) const {
  int n = 0;
  // Counts whole-text matches: "abc" does not count a line "abc d", which CountPrefix would.
  for (auto& line : Lines()) n += line.text == text;
  return n;
}

int RecordingLogger::CountPrefix(std::string_view prefix) const {
  int n = 0;
  for (auto& line : Lines()) n += line.text.starts_with(prefix);
  return n;
}

void RecordingLogger::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

nimbra::v2::Timings ShortenedRetries() {
  nimbra::v2::Timings t;
  t.mqtt.retryFirst = 20ms;
  t.mqtt.retryMax = 80ms;
  return t;
}

GatewayUnderTest::GatewayUnderTest(nimbra::v2::Timings timings) {
  config.DeviceCode = "gw-code";
  config.Protocol = "mqtt";
  config.Version = "1.0.0";
  config.Logger = log;
  gateway = nimbra::v2::NewGateway(config, io, timings);
}

RunningGateway::RunningGateway(const std::string& platformUrl, nimbra::v2::Timings timings,
                               const std::function<void(nimbra::v2::Gateway&)>& beforeConnect,
                               const std::function<void(nimbra::config::Config&)>& configure) {
  config_.NimbraServer = platformUrl;
  config_.ProductKey = "pk";
  config_.Protocol = "mqtt";
  config_.DeviceCode = "gw-code";
  config_.Version = "1.0.0";
  config_.Logger = log_;
  // Runs after the defaults are set, so a test can override them, and before NewGateway receives
  // the config.
  if (configure) configure(config_);
  gateway_ = nimbra::v2::NewGateway(config_, io_, timings);
  // Start-up as the application does it: both exchanges before the session.
  auto [registered, registerError] = gateway_->Register();
  // A failed exchange is recorded and start-up still goes on to Connect; gtest's ASSERT macros
  // cannot be used in a constructor.
  EXPECT_FALSE(registerError) << registerError.Text();
  auto [auth, authError] = gateway_->Authentication();
  EXPECT_FALSE(authError) << authError.Text();
  if (beforeConnect) beforeConnect(*gateway_);
  connectReturned_ = loop_.Spawn(gateway_->Connect());
}

RunningGateway::~RunningGateway() {
  // A gateway whose Connect has already returned, for instance after a test called CloseAndWait,
  // is not closed again.
  if (!ConnectReturned()) CloseAndWait();
  // Disconnect does not wait for an authentication that an attempt has under way; its
  // completion is posted back here when the exchange ends: the loop waits for it.
  loop_.RunUntil([] { return ahu::async::WorkUnderWay() == 0; }, 1s);
}

bool RunningGateway::CloseAndWait(Clock::duration limit) {
  gateway_->Close();
  // Close alone is not enough: Connect was spawned on loop_, so the loop has to run for it to
  // return.
  return loop_.RunUntil([this] { return ConnectReturned(); }, limit);
}

}  // namespace ahu::testing
