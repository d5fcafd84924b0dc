// The body of /terminals: one row exactly, and a large table in steps of bounded size.
#include "ops/terminals_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace {

using ahu::metrics::PollOutcome;
using ahu::metrics::TerminalHandle;
using ahu::metrics::TerminalTable;
using ahu::metrics::WallTime;

WallTime At(int64_t ms) { return WallTime{} + std::chrono::milliseconds(ms); }

TEST(TerminalsJson, OneRowAsTheGatewayPublishesItsIdentifier) {
  TerminalTable table;
  TerminalHandle t = table.Open("[::1]:40312", At(1'714'979'289'123));
  // A raw registration packet: a control byte, a less-than sign and a byte that is not
  // UTF-8, escaped as the uplink escapes them.
  t.Registered(std::string("A\x01<\xff", 4), At(1'714'979'299'000));
  t.Poll(PollOutcome::Timeout, At(1'714'979'309'000), "no answer \"within\" 5000 ms");
  std::string body;
  ahu::ops::TerminalsJson json(table);
  while (json.Next(body, 1 << 20)) {
  }
  EXPECT_EQ(body,
            "{\"terminals\":[{\"serial\":1,\"id\":\"A\\u0001\\u003c\\ufffd\","
            "\"key\":\"A%01%3C%FF\",\"state\":\"online\",\"failing\":false,\"sessions\":1,"
            "\"peer\":\"[::1]:40312\",\"first_seen\":\"2024-05-06T07:08:19.000Z\","
            "\"last_seen\":\"2024-05-06T07:08:19.000Z\","
            "\"connected_at\":\"2024-05-06T07:08:09.123Z\","
            "\"registered_at\":\"2024-05-06T07:08:19.000Z\",\"closed_at\":null,"
            "\"close_reason\":null,\"connections\":1,\"last_good_poll\":null,"
            "\"consecutive_failed_polls\":1,\"polls\":{\"ok\":0,\"timeout\":1,\"crc_error\":0,"
            "\"write_error\":0,\"other\":0},\"last_error\":\"no answer \\\"within\\\" 5000 ms\","
            "\"last_error_at\":\"2024-05-06T07:08:29.000Z\"}],"
            "\"count\":1}\n");
}

TEST(TerminalsJson, EmptyTable) {
  TerminalTable table;
  std::string body;
  ahu::ops::TerminalsJson json(table);
  EXPECT_TRUE(json.Next(body, 100));
  EXPECT_FALSE(json.Next(body, 100));
  EXPECT_EQ(body, "{\"terminals\":[],\"count\":0}\n");
}

TEST(TerminalsJson, ALargeTableComesInBoundedSteps) {
  TerminalTable table;
  constexpr int kRows = 20'000;
  std::vector<TerminalHandle> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(table.Open("10.0.0.1:1", At(i)));
    rows.back().Registered("unit-" + std::to_string(i), At(i));
  }
  constexpr size_t kStep = 16 * 1024;
  ahu::ops::TerminalsJson json(table);
  std::string body, part;
  size_t steps = 0, largest = 0;
  while (json.Next(part, kStep)) {
    ++steps;
    largest = std::max(largest, part.size());
    body += part;
    part.clear();
  }
  // A step ends after the shard that passes the bound: one shard's rows at most beyond it.
  const size_t rowBytes = body.size() / kRows + 1;
  const size_t perShard = kRows / TerminalTable::kShards + 8;
  EXPECT_LE(largest, kStep + perShard * rowBytes);
  EXPECT_GE(steps, body.size() / (kStep + perShard * rowBytes));

  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["count"], kRows);
  std::set<std::string> ids;
  for (const auto& t : parsed["terminals"]) ids.insert(t["id"].get<std::string>());
  EXPECT_EQ(ids.size(), size_t{kRows});
}

TEST(TerminalsJson, UtcText) {
  EXPECT_EQ(ahu::ops::UtcText(At(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ahu::ops::UtcText(At(951'782'400'999)), "2000-02-29T00:00:00.999Z");
}

}  // namespace
