#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/display.h"
#include "records.h"

namespace {

using ahu::json::MapInto;
using nlohmann::json;
using namespace ahu::testing;

template <class R>
R Mapped(const json& v) {
  R r;
  ahu::Error e = MapInto(v, r);
  EXPECT_FALSE(e) << v.dump() << ": " << e.Text();
  return r;
}

TEST(MapInto, KeysAreNormalised) {
  for (const char* key : {"fan_valve", "FAN_VALVE", "fan-valve", "fanvalve", "Fan Valve",
                          "FanValve", "_f.a.n_v-a-l-v-e_"}) {
    EXPECT_EQ(Mapped<FanValveReq>(json{{key, "03"}}).FanValve, "03") << key;
  }
  for (const char* key : {"fan_valve2", "fan", "valve", "fanvalves", ""}) {
    EXPECT_EQ(Mapped<FanValveReq>(json{{key, "03"}}).FanValve, "") << key;
  }
  const auto valves = Mapped<SetValvePowerReq>(json{{"valve_1", 1}, {"VALVE-5", 5}});
  EXPECT_EQ(valves.Valve1, 1);
  EXPECT_EQ(valves.Valve5, 5);
  EXPECT_EQ(valves.Valve2 + valves.Valve3 + valves.Valve4, 0);
}

TEST(MapInto, JsonKeyFirstThenFieldName) {
  EXPECT_EQ(Mapped<FanSpeedReq>(json{{"temp", 3}}).Speed, 3);
  EXPECT_EQ(Mapped<FanSpeedReq>(json{{"speed", 4}}).Speed, 4);
  EXPECT_EQ(Mapped<FanSpeedReq>(json{{"SPEED", 5}}).Speed, 5);
  EXPECT_EQ(Mapped<FanSpeedReq>(json{{"mode", 6}}).Speed, 0);

  // "temp" is one field's key and another field's name: the key wins
  const auto r = Mapped<KeyBeforeName>(json{{"temp", 7}});
  EXPECT_EQ(r.Speed, 7);
  EXPECT_EQ(r.Temp, 0);
  EXPECT_EQ(Mapped<KeyBeforeName>(json{{"setpoint", 8}}).Temp, 8);
}

TEST(MapInto, FieldFilledAtMostOnce) {
  const auto r = Mapped<FanSpeedReq>(json{{"speed", 3}, {"temp", 4}});
  EXPECT_TRUE(r.Speed == 3 || r.Speed == 4) << r.Speed;
  const auto pairs = Mapped<FanSpeedReq>(json::array({"temp", 1, "speed", 2, "Temp", 9}));
  EXPECT_EQ(pairs.Speed, 1);  // the array's order is known: the first key that reaches it
}

TEST(MapInto, ValuesConvertByFieldType) {
  EXPECT_EQ(Mapped<SetPowerReq>(json{{"power", "1"}}).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json{{"power", 1.9}}).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json{{"power", true}}).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json{{"power", 2}}).Power, 2);
  EXPECT_EQ(Mapped<FanSpeedReq>(json{{"temp", -1}}).Speed, 65535);
  const auto valve = Mapped<FanValveReq>(json{{"fan_valve", 3}, {"value", "45"}});
  EXPECT_EQ(valve.FanValve, "3");
  EXPECT_EQ(valve.Value, 45);

  const auto other = Mapped<OtherIntegers>(json{{"i32", 1e12}, {"u8", 257}, {"u32", -1}});
  EXPECT_EQ(other.I32, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(other.U8, 1);
  EXPECT_EQ(other.U32, std::numeric_limits<uint32_t>::max());
}

TEST(MapInto, ArrayIsKeysAndValues) {
  EXPECT_EQ(Mapped<SetPowerReq>(json::array({"power", 1})).Power, 1);
  const auto r = Mapped<FanValveReq>(json::array({"fan_valve", "04", "value", 45}));
  EXPECT_EQ(r.FanValve, "04");
  EXPECT_EQ(r.Value, 45);
  const auto trailing = Mapped<FanValveReq>(json::array({"value", 5, "fan_valve"}));
  EXPECT_EQ(trailing.Value, 5);
  EXPECT_EQ(trailing.FanValve, "");                         // the trailing key maps null
  EXPECT_EQ(Mapped<Numbered>(json::array({1, 9})).One, 9);  // a key in its text form
  EXPECT_EQ(Mapped<SetPowerReq>(json::array()).Power, 0);
}

TEST(MapInto, NullAndEmptyMapNothing) {
  for (const json& v : {json(), json::object(), json::array(), json("null"), json("{}")}) {
    const auto r = Mapped<SetValvePowerReq>(v);
    EXPECT_EQ(r.Valve1 + r.Valve2 + r.Valve3 + r.Valve4 + r.Valve5, 0) << v.dump();
  }
  const auto r = Mapped<FanValveReq>(json{{"fan_valve", nullptr}, {"value", nullptr}});
  EXPECT_EQ(r.FanValve, "");
  EXPECT_EQ(r.Value, 0);
}

TEST(MapInto, StringIsReadAsDocument) {
  const char* documents[] = {
      R"({"power":1})",        // JSON object
      R"(["power",1])",        // JSON array
      R"("{\"power\":1}")",    // a JSON string that holds a document in turn
      "power = 1\n",           // TOML
      "[extra]\nx = 2\n",      // TOML, no key of ours: see below
      "power: 1\nother: x\n",  // YAML
  };
  EXPECT_EQ(Mapped<SetPowerReq>(json(documents[0])).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json(documents[1])).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json(documents[2])).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json(documents[3])).Power, 1);
  EXPECT_EQ(Mapped<SetPowerReq>(json(documents[4])).Power, 0);
  EXPECT_EQ(Mapped<SetPowerReq>(json(documents[5])).Power, 1);
  EXPECT_EQ(Mapped<FanValveReq>(json("- fan_valve\n- \"04\"\n- value\n- 45\n")).Value,
            45);  // YAML list
}

TEST(MapInto, FailuresNameTheValue) {
  const std::pair<json, std::string> cases[] = {
      {5, "convert params to map failed: 5"},
      {-5, "convert params to map failed: -5"},
      {2.5, "convert params to map failed: 2.5"},
      {1e6, "convert params to map failed: 1e+06"},
      {true, "convert params to map failed: true"},
      {false, "convert params to map failed: false"},
      {"not a doc", "convert params to map failed: not a doc"},
      {"5", "convert params to map failed: 5"},
      {"true", "convert params to map failed: true"},
      {"\"plain\"", "convert params to map failed: plain"},
  };
  for (const auto& [in, text] : cases) {
    SetPowerReq r;
    ahu::Error e = MapInto(in, r);
    ASSERT_TRUE(e) << in.dump();
    EXPECT_EQ(e.Text(), text);
    EXPECT_EQ(r.Power, 0);
  }
}

// A value that comes from the network may be megabytes long: the error quotes its first
// 256 bytes and says how long it was, a value up to 256 bytes whole.
TEST(MapInto, FailuresQuoteABoundedPrefixOfTheValue) {
  const std::string megabyte(1'000'000, 'v');
  const std::string atBound(256, 'w');
  // Characters of two bytes after one ASCII byte: the bound falls inside the 128th.
  std::string twoByte = "a";
  for (int i = 0; i < 200; ++i) twoByte += "\xC3\xA9";
  struct Row {
    const char* name;
    json value;
    std::string text;
  };
  const std::vector<Row> table = {
      {"a megabyte", megabyte, std::string(256, 'v') + "... (1000000 bytes)"},
      {"at the bound", atBound, atBound},
      {"one over", atBound + "w", atBound + "... (257 bytes)"},
      {"characters kept whole", twoByte, twoByte.substr(0, 255) + "... (401 bytes)"},
  };
  for (const auto& row : table) {
    SetPowerReq r;
    ahu::Error e = MapInto(row.value, r);
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(e.Text(), "convert params to map failed: " + row.text) << row.name;
  }
}

// A string is read as a document up to kMaxDocumentBytes, in every format; a longer one
// fails as a string that reads as no document, and no parser sees it.
TEST(MapInto, StringsAboveTheDocumentLimitAreNoDocument) {
  using ahu::json::kMaxDocumentBytes;
  // `head`, then filler that each format skips, to `size` bytes in all.
  auto padded = [](std::string head, std::string_view fill, std::string tail, size_t size) {
    std::string out = std::move(head);
    while (out.size() + fill.size() + tail.size() <= size) out += fill;
    out.append(size - out.size() - tail.size(), ' ');
    return out + tail;
  };
  struct Row {
    const char* name;
    std::string text;
    bool maps;
  };
  const std::vector<Row> table = {
      {"JSON at the limit", padded("{\"power\":1", ",\"x\":0", "}", kMaxDocumentBytes), true},
      {"JSON one byte over", padded("{\"power\":1", ",\"x\":0", "}", kMaxDocumentBytes + 1), false},
      {"TOML at the limit", padded("power = 1\n", "#\n", "\n", kMaxDocumentBytes), true},
      {"TOML one byte over", padded("power = 1\n", "#\n", "\n", kMaxDocumentBytes + 1), false},
      {"YAML at the limit", padded("power: 1\n", "#\n", "\n", kMaxDocumentBytes), true},
      {"XML one byte over", padded("<a><power>1</power>", "<b/>", "</a>", kMaxDocumentBytes + 1),
       false},
  };
  for (const auto& row : table) {
    ASSERT_EQ(row.text.size() <= kMaxDocumentBytes, row.maps) << row.name;
    SetPowerReq r;
    ahu::Error e = MapInto(json(row.text), r);
    EXPECT_EQ(!e, row.maps) << row.name << ": " << e.Text();
    EXPECT_EQ(r.Power, row.maps ? 1 : 0) << row.name;
    if (!row.maps) {
      EXPECT_EQ(e.Text(), "convert params to map failed: " + ahu::text::Abridged(row.text))
          << row.name;
    }
  }
}

TEST(MapInto, NestedRecords) {
  const auto v = json::parse(R"({"subDeviceId":"ab\u0001","msgId":12.0,"timestamp":1,
                                 "data":{"cmd":"setPower","params":{"power":1}}})");
  const auto e = Mapped<Envelope>(v);
  EXPECT_EQ(e.SubDeviceId, "ab\x01");
  EXPECT_EQ(e.MsgId, 12);
  ASSERT_TRUE(e.Data);
  EXPECT_EQ(e.Data->Cmd, "setPower");
  EXPECT_EQ(e.Data->Params, json({{"power", 1}}));

  for (const char* key : {"SubDeviceID", "sub_device_id", "SUB-DEVICE-ID"}) {
    EXPECT_EQ(Mapped<Envelope>(json{{key, "x"}}).SubDeviceId, "x") << key;
  }
  EXPECT_FALSE(Mapped<Envelope>(json{{"data", nullptr}}).Data);
  EXPECT_FALSE(Mapped<Envelope>(json::object()).Data);
  EXPECT_EQ(Mapped<Envelope>(json{{"data", {{"cmd", 5}}}}).Data->Cmd, "5");
  EXPECT_FALSE(Mapped<Envelope>(json{{"data", {{"cmd", "x"}}}}).Data->Params.is_object());

  Envelope bad;
  ahu::Error error = MapInto(json{{"data", 5}}, bad);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Text(), "convert params to map failed: 5");

  const auto inherited = Mapped<Derived>(json{{"code", 7}, {"message", "m"}});
  EXPECT_EQ(inherited.Code, 7);
  EXPECT_EQ(inherited.Message, "m");
}

TEST(MapInto, DeeplyNestedValueIsRefusedNotCopied) {
  auto nested = [](int depth) {
    return json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  Payload shallow;
  ASSERT_FALSE(MapInto(json{{"params", nested(100)}}, shallow));
  EXPECT_EQ(shallow.Params, nested(100));

  Envelope deep;
  json message;
  message["data"]["params"] = nested(100000);  // moved in: copying it would recurse
  ahu::Error e = MapInto(message, deep);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: value nested too deeply");
  EXPECT_FALSE(deep.Data);
}

// A YAML list of nine levels, each naming the one before ten times: 10^9 values from
// about 300 bytes. (A list, since INI would read "name: value" lines as its own.)
std::string AliasBomb() {
  std::string out = "- &l0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string alias = "*l" + std::to_string(i - 1);
    out += "- &l" + std::to_string(i) + " [" + alias;
    for (int j = 1; j < 10; ++j) out += "," + alias;
    out += "]\n";
  }
  return out;
}

// Documents in strings come from the network: one beyond its reader's limits (too deep,
// or aliases that expand too far) fails the mapping like any string that reads as no
// document, in whatever record position.
TEST(MapInto, StringsHoldingDocumentsBeyondTheReadersLimitsFail) {
  auto repeat = [](std::string_view part, int times, std::string_view separator) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(i > 0 ? separator : "").append(part);
    return out;
  };
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> table = {
      {"TOML dotted key", repeat("a", 20000, ".") + "=1"},
      {"JSON arrays", std::string(100000, '[') + std::string(100000, ']')},
      {"JSON objects", repeat("{\"power\":", 100000, "") + "1" + std::string(100000, '}')},
      {"YAML aliases", AliasBomb()},
  };
  for (const auto& row : table) {
    SetPowerReq params;
    ahu::Error e = MapInto(json(row.text), params);
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(e.Text(), "convert params to map failed: " + ahu::text::Abridged(row.text))
        << row.name;

    Envelope envelope;
    e = MapInto(json{{"subDeviceId", "S"}, {"data", row.text}}, envelope);
    ASSERT_TRUE(e) << row.name;
    EXPECT_TRUE(e.Text().starts_with("convert params to map failed: ")) << row.name;
  }
}

TEST(NormaliseKey, KeepsLettersAndDigits) {
  EXPECT_EQ(ahu::json::NormaliseKey("Fan_Valve-1 é!"), "fanvalve1");
  EXPECT_EQ(ahu::json::NormaliseKey("__"), "");
}

}  // namespace
