// The monitoring that ships (ops/monitoring): the alert rules pass promtool's check and
// their own tests, the tests' input series are series the gateway really exports (their
// names, label names and label values, taken from a scrape of a running gateway), and
// every query of the rules and of the Grafana dashboard names only exported series and is
// a query Prometheus takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/support/dirs.h"

namespace {

using ahu::testing::StatusGatewayTest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const fs::path kMonitoring = ahu::testing::SourceDir() / "ops" / "monitoring";

// What a scrape exports: each series name with its label names and the values each takes.
struct Exported {
  std::map<std::string, std::map<std::string, std::set<std::string>>> series;

  explicit Exported(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const size_t brace = line.find('{');
      const size_t space = line.find(' ');
      const std::string name = line.substr(0, std::min(brace, space));
      auto& labels = series[name];
      if (brace == std::string::npos || brace > space) continue;
      const std::string inside = line.substr(brace + 1, line.find('}') - brace - 1);
      for (size_t at = 0; at < inside.size();) {
        const size_t eq = inside.find('=', at);
        const size_t close = inside.find('"', eq + 2);
        labels[inside.substr(at, eq - at)].insert(inside.substr(eq + 2, close - eq - 2));
        at = close + 2;  // past '",'
      }
    }
  }
  bool Has(const std::string& name) const { return series.contains(name) || name == "up"; }
};

// The metric names a PromQL expression reads: what is left of it once strings, label
// matchers, ranges, groupings, functions, keywords and numbers are taken away.
std::set<std::string> MetricNames(std::string expr) {
  auto strip = [&](char open, char close) {
    std::string out;
    int depth = 0;
    for (char c : expr) {
      if (c == open) ++depth;
      if (depth == 0) out += c;
      if (c == close && depth > 0) --depth;
    }
    expr = out;
  };
  strip('"', '"');  // a string's contents (quotes pair up)
  strip('{', '}');
  strip('[', ']');
  static const std::set<std::string> kKeywords = {
      "and",  "or",         "unless",      "by",     "without", "on", "ignoring",
      "bool", "group_left", "group_right", "offset", "inf",     "nan"};
  // Aggregations may put their grouping before their argument: "sum by (x) (...)".
  static const std::set<std::string> kAggregations = {
      "sum",    "min",  "max",     "avg",      "count", "stddev",
      "stdvar", "topk", "bottomk", "quantile", "group", "count_values"};
  std::set<std::string> names;
  for (size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    const bool start = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    if (!start) {
      if (std::isdigit(static_cast<unsigned char>(c))) {  // a number, exponents included
        while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) ||
                                   expr[i] == '.' || expr[i] == '+' || expr[i] == '-')) {
          ++i;
        }
        continue;
      }
      ++i;
      continue;
    }
    size_t end = i;
    while (end < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[end])) ||
                                 expr[end] == '_' || expr[end] == ':')) {
      ++end;
    }
    const std::string word = expr.substr(i, end - i);
    size_t next = end;
    while (next < expr.size() && expr[next] == ' ') ++next;
    const bool call = next < expr.size() && expr[next] == '(';
    if (word == "by" || word == "without" || word == "on" || word == "ignoring" ||
        word == "group_left" || word == "group_right") {
      // A grouping's label list.
      if (call) next = expr.find(')', next);
      i = next == std::string::npos ? expr.size() : next + 1;
      continue;
    }
    if (!call && !kKeywords.contains(word) && !kAggregations.contains(word)) names.insert(word);
    i = end;
  }
  return names;
}

TEST(MetricNames, OfQueries) {
  EXPECT_EQ(MetricNames("sum by (job, instance) (increase(a_total{reason=\"x\"}[10m])) > 0"),
            (std::set<std::string>{"a_total"}));
  EXPECT_EQ(MetricNames("histogram_quantile(0.99, sum by (le) (rate(b_bucket[5m])))"),
            (std::set<std::string>{"b_bucket"}));
  EXPECT_EQ(MetricNames("c / clamp_min(d - e, 1) > 0.1 and f offset 5m"),
            (std::set<std::string>{"c", "d", "e", "f"}));
  EXPECT_EQ(MetricNames("up{job=\"a b {c}\"} == 0 or g > 1e-9"),
            (std::set<std::string>{"up", "g"}));
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Grafana query as Prometheus would get it: the dashboard's variables filled in.
std::string Filled(std::string expr) {
  const std::pair<std::string, std::string> variables[] = {
      {"$__rate_interval", "5m"}, {"$__interval", "1m"}, {"$instance", ".*"}};
  for (const auto& [name, value] : variables) {
    for (size_t at = expr.find(name); at != std::string::npos; at = expr.find(name, at)) {
      expr.replace(at, name.size(), value);
    }
  }
  return expr;
}

using Monitoring = StatusGatewayTest;

TEST_F(Monitoring, RulesAndDashboardNameOnlyExportedSeries) {
  const Exported exported(Get("/metrics").body);
  ASSERT_GT(exported.series.size(), 30u);
  const fs::path rules = kMonitoring / "ahu-gateway-rules.yml";
  const fs::path tests = kMonitoring / "ahu-gateway-rules-test.yml";

  std::string output;
  auto status =
      ahu::support::RunCommand({"/usr/bin/promtool", "check", "rules", rules.string()}, &output);
  ASSERT_TRUE(status.has_value()) << "promtool (Debian's prometheus package) did not run";
  EXPECT_EQ(*status, 0) << output;
  EXPECT_THAT(output, HasSubstr("SUCCESS: 7 rules found")) << output;
  status =
      ahu::support::RunCommand({"/usr/bin/promtool", "test", "rules", tests.string()}, &output);
  EXPECT_EQ(status, 0) << output;

  // Every rule's query.
  const YAML::Node rulesFile = YAML::LoadFile(rules.string());
  size_t alerts = 0;
  for (const auto& group : rulesFile["groups"]) {
    for (const auto& rule : group["rules"]) {
      ++alerts;
      for (const std::string& name : MetricNames(rule["expr"].as<std::string>())) {
        EXPECT_TRUE(exported.Has(name)) << rule["alert"].as<std::string>() << ": " << name;
      }
    }
  }
  EXPECT_EQ(alerts, 7u);

  // The tests' input series: a name the gateway exports, labels it has with values it
  // takes, and the job and instance that Prometheus adds.
  const YAML::Node testFile = YAML::LoadFile(tests.string());
  size_t inputs = 0;
  for (const auto& test : testFile["tests"]) {
    for (const auto& input : test["input_series"]) {
      ++inputs;
      const std::string series = input["series"].as<std::string>();
      SCOPED_TRACE(series);
      const std::string name = series.substr(0, series.find('{'));
      ASSERT_TRUE(exported.Has(name));
      const std::string inside =
          series.substr(series.find('{') + 1, series.rfind('}') - series.find('{') - 1);
      for (size_t at = 0; at < inside.size();) {
        const size_t eq = inside.find('=', at);
        const size_t close = inside.find('"', eq + 2);
        const std::string label = inside.substr(at, eq - at);
        const std::string value = inside.substr(eq + 2, close - eq - 2);
        at = close + 2;
        if (label == "job" || label == "instance") continue;
        const auto& labels = exported.series.at(name);
        ASSERT_TRUE(labels.contains(label)) << label;
        EXPECT_TRUE(labels.at(label).contains(value)) << label << "=" << value;
      }
    }
  }
  EXPECT_GT(inputs, 10u);

  // The dashboard: every query names exported series, and Prometheus takes it (each as a
  // recording rule of a file that promtool checks).
  const nlohmann::json dashboard =
      nlohmann::json::parse(Slurp(kMonitoring / "ahu-gateway-dashboard.json"));
  std::vector<std::string> queries;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      queries.push_back(target["expr"]);
    }
  }
  for (const auto& variable : dashboard["templating"]["list"]) {
    if (variable["type"] != "query") continue;
    // label_values(QUERY, LABEL): the query inside.
    const std::string definition = variable["definition"];
    const size_t open = definition.find('(');
    queries.push_back(definition.substr(open + 1, definition.rfind(',') - open - 1));
  }
  ASSERT_GT(queries.size(), 20u);
  std::string recorded = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    const std::set<std::string> names = MetricNames(queries[i]);
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) EXPECT_TRUE(exported.Has(name)) << name;
    nlohmann::json quoted = Filled(queries[i]);
    recorded += "      - record: dashboard:query" + std::to_string(i) +
                "\n        expr: " + quoted.dump() + "\n";
  }
  const ahu::support::TempDir dir;
  ahu::support::WriteFile(dir.path() / "dashboard.yml", recorded);
  status = ahu::support::RunCommand(
      {"/usr/bin/promtool", "check", "rules", (dir.path() / "dashboard.yml").string()}, &output);
  EXPECT_EQ(status, 0) << output << recorded;
  EXPECT_THAT(output, HasSubstr("SUCCESS: " + std::to_string(queries.size()) + " rules found"));
}

}  // namespace
