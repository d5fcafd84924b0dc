// The gateway's declared metrics: every family the operator's rules may rely on exists,
// and the label of a command name stays within a fixed set.
#include "metrics/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using ahu::metrics::Command;
using ahu::metrics::CommandFromName;

// Returns the text of the whole default registry, not of one metric. Gateway() has to run first,
// since making it is what declares the families; rendering before that could miss them.
std::string Rendered() {
  ahu::metrics::Gateway();  // made at first use
  std::string out;
  ahu::metrics::DefaultRegistry().Render(out);
  return out;
}

TEST(GatewayMetrics, EveryFamilyIsDeclaredWithItsTypeAndHelp) {
  const std::string out = Rendered();
  const std::pair<const char*, const char*> families[] = {
      {"ahu_gateway_terminals_connected", "gauge"},
      {"ahu_gateway_terminals_registered", "gauge"},
      {"ahu_gateway_terminals_not_registered_total", "counter"},
      {"ahu_gateway_polls_total", "counter"},
      {"ahu_gateway_poll_lateness_seconds", "histogram"},
      {"ahu_gateway_uplink_published_total", "counter"},
      {"ahu_gateway_uplink_acknowledged_total", "counter"},
      {"ahu_gateway_uplink_dropped_total", "counter"},
      {"ahu_gateway_mqtt_session_up", "gauge"},
      {"ahu_gateway_mqtt_connection_attempts_total", "counter"},
      {"ahu_gateway_mqtt_connection_losses_total", "counter"},
      {"ahu_gateway_mqtt_stored_messages", "gauge"},
      {"ahu_gateway_commands_total", "counter"},
      {"ahu_gateway_downlink_dropped_total", "counter"},
      {"ahu_gateway_accept_errors_total", "counter"},
      {"ahu_gateway_terminals_refused_total", "counter"},
      {"ahu_gateway_draining", "gauge"},
      {"ahu_gateway_registration_requests_total", "counter"},
      {"ahu_gateway_authentication_requests_total", "counter"},
  };
  for (const auto& [name, type] : families) {
    // The space after the name and the newline after the type make the match exact: a longer name
    // or type does not pass.
    EXPECT_THAT(out, ::testing::HasSubstr(std::string("# TYPE ") + name + " " + type + "\n"))
        << name;
    // The \S asks for at least one visible character, so a family with a blank help text fails.
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("# HELP ") + name + " \\S"))) << name;
  }
  // Each family is written once, every name carries the prefix.
  std::set<std::string> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    // The prefix "# TYPE " is 7 characters long, so the name starts at index 7 and ends before the
    // next space: "# TYPE ahu_gateway_draining gauge" gives "ahu_gateway_draining".
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    // insert() reports false in second for a name already present. The loop goes over what was
    // rendered, so it also covers families absent from the list above.
    EXPECT_TRUE(seen.insert(name).second) << name << " written twice";
    EXPECT_TRUE(name.starts_with("ahu_gateway_")) << name;
  }
}

TEST(GatewayMetrics, EveryLabelCombinationIsWrittenFromTheStart) {
  const std::string out = Rendered();
  // So that rate() and ratios have a series to work on before the first event.
  EXPECT_THAT(out, ::testing::HasSubstr("ahu_gateway_polls_total{outcome=\"crc_error\"} "));
  // The needles stop at the space before the value, since other tests in the same process may
  // already have counted events.
  EXPECT_THAT(out,
              ::testing::HasSubstr(
                  "ahu_gateway_uplink_dropped_total{message=\"devSend\",reason=\"store_full\"} "));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "ahu_gateway_commands_total{command=\"setFan\",outcome=\"no_terminal\"} "));
  EXPECT_THAT(out,
              ::testing::HasSubstr("ahu_gateway_downlink_dropped_total{reason=\"too_large\"} "));
  for (const char* reason :
       {"max_connections", "proxy_header", "max_conns_per_addr", "not_allowed", "proxy_from"}) {
    EXPECT_THAT(out,
                ::testing::HasSubstr(std::string("ahu_gateway_terminals_refused_total{reason=\"") +
                                     reason + "\"} "));
  }
  // A table of label values shorter than its enum leaves an empty one (std::array fills
  // the rest): no series may carry one.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("=\"\"")));
}

TEST(GatewayMetrics, OneCallCountsOneEvent) {
  auto& m = ahu::metrics::Gateway();
  // Counting starts from the value found, as the counter outlives a single test. The plain 0 is
  // the column of outcome Ok: the increment below has to show up there.
  const auto before = m.commands[ahu::metrics::Index(Command::SetTemp)][0]->Value();
  m.CommandDone(Command::SetTemp, ahu::metrics::CommandOutcome::Ok);
  EXPECT_EQ(m.commands[ahu::metrics::Index(Command::SetTemp)][0]->Value(), before + 1);
  // The rendered series must agree with the counter object. The newline closes the number, so an
  // expected 1 does not match a 12.
  EXPECT_THAT(Rendered(), ::testing::HasSubstr("ahu_gateway_commands_total{command=\"setTemp\","
                                               "outcome=\"ok\"} " +
                                               std::to_string(before + 1) + "\n"));
}

TEST(GatewayMetrics, CommandNames) {
  const std::pair<const char*, Command> cases[] = {
      {"setPower", Command::SetPower}, {"setFan", Command::SetFan}, {"report", Command::Report},
      {"SETPOWER", Command::Other},    {"", Command::Other},        {"other", Command::Other},
  };
  // Matching is exact in case, so "SETPOWER" falls to Other like the empty name. Unknown names
  // thus share one label value instead of each adding a series.
  for (const auto& [name, command] : cases) EXPECT_EQ(CommandFromName(name), command) << name;
}

}  // namespace
