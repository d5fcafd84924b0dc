/*
 * Checks how records become text and come back: JSON through ToString and Write, JsonKeys as the
 * list of written keys, MapInto for the return trip, and the two print forms. Sample supplies one
 * filled record to several tests, so changing a value there means changing the expected strings in
 * both the JSON and the print tests. Expected texts are compared whole, which pins field order,
 * escaping and the form of empty values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "records.h"

namespace {

using nlohmann::json;
using namespace ahu::testing;

AllKinds Sample() {
  AllKinds r;
  r.Zeta = "z<";
  r.Signed = -3;
  r.Small = 65535;
  r.Real = 2.5;
  r.Flag = true;
  // The inner braces are a pair that starts with a string, so nlohmann::json builds the object
  // {"k":[1,"v"]} and not an array.
  r.Any = json{{"k", json::array({1, "v"})}};
  r.Nested.Cmd = "c";
  r.List = {1, 2};
  return r;
}

TEST(WriteRecord, EveryFieldInFieldOrder) {
  EXPECT_EQ(
      ahu::json::ToString(Sample()),
      R"({"zeta":"z\u003c","signed":-3,"small":65535,"real":2.5,"flag":true,"any":{"k":[1,"v"]},)"
      R"("nested":{"cmd":"c","params":null},"pointer":null,"list":[1,2]})");
  // A default record still writes all its keys: an empty list gives [], an unset pointer or json
  // value gives null.
  EXPECT_EQ(ahu::json::ToString(AllKinds{}),
            R"({"zeta":"","signed":0,"small":0,"real":0,"flag":false,"any":null,)"
            R"("nested":{"cmd":"","params":null},"pointer":null,"list":[]})");

  Envelope e;
  e.SubDeviceId = "s";
  // json::object() is written as {}, whereas a default json value would give null.
  e.Data = std::make_shared<Payload>(Payload{"status", json::object()});
  EXPECT_EQ(ahu::json::ToString(e),
            R"({"subDeviceId":"s","msgId":0,"data":{"cmd":"status","params":{}}})");

  Derived d;
  d.Code = 1;
  d.Message = "ok";
  EXPECT_EQ(ahu::json::ToString(d), R"({"code":1,"message":"ok"})");
}

// The keys the writer writes, in its order, as one list: what a reader of the record
// expects to find.
TEST(WriteRecord, JsonKeysAreTheWrittenKeysInOrder) {
  // ordered_json keeps the keys in text order; plain json would sort them and hide a wrong order.
  // The views in keys point into this object, so it must outlive them.
  const nlohmann::ordered_json written =
      nlohmann::ordered_json::parse(ahu::json::ToString(Sample()));
  std::vector<std::string_view> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  constexpr auto listed = ahu::json::JsonKeys<AllKinds>();
  EXPECT_EQ(keys, std::vector<std::string_view>(listed.begin(), listed.end()));
  EXPECT_EQ(ahu::json::JsonKeys<FanValveReq>(),
            (std::array<std::string_view, 2>{"fan_valve", "value"}));
}

TEST(WriteRecord, UnwritableValueIsAnError) {
  AllKinds r;
  // JSON has no form for NaN. Write returns the error, while ToString shows the failure only as an
  // empty string.
  r.Real = std::nan("");
  std::string out;
  ahu::json::Writer w(out);
  ahu::Error e = ahu::json::Write(w, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: unsupported value: NaN");
  EXPECT_EQ(ahu::json::ToString(r), "");
}

TEST(WriteRecord, WrittenRecordMapsBack) {
  const AllKinds in = Sample();
  AllKinds out;
  ASSERT_FALSE(ahu::json::MapInto(json::parse(ahu::json::ToString(in)), out));
  EXPECT_EQ(out.Zeta, in.Zeta);
  EXPECT_EQ(out.Signed, in.Signed);
  EXPECT_EQ(out.Small, in.Small);
  EXPECT_EQ(out.Real, in.Real);
  EXPECT_EQ(out.Flag, in.Flag);
  EXPECT_EQ(out.Any, in.Any);
  EXPECT_EQ(out.Nested.Cmd, in.Nested.Cmd);
  EXPECT_FALSE(out.Pointer);
}

TEST(Params, WritesWhatItRefersTo) {
  // Named locals that outlive the cases, so a Params that merely refers to its value stays valid.
  const Envelope e{"s", 7, nullptr};
  const json v = json::array({1, "<"});
  const std::pair<ahu::json::Params, std::string> cases[] = {
      {ahu::json::ParamsOf(e), R"({"subDeviceId":"s","msgId":7,"data":null})"},
      {ahu::json::ParamsOf(v), R"([1,"\u003c"])"},
      {ahu::json::Params(), "null"},
  };
  for (const auto& [params, text] : cases) {
    std::string out;
    ahu::json::Writer w(out);
    // Writing after a key shows that Params adds exactly one value inside an object already begun.
    w.BeginObject();
    w.Key("params");
    ASSERT_FALSE(params.Write(w));
    w.EndObject();
    EXPECT_EQ(out, R"({"params":)" + text + "}");
  }
}

TEST(PrintForms, ValuesInFieldOrder) {
  const auto valves = SetValvePowerReq{1, 0, 0, 0, 0};
  const FanValveReq valve{"03", 40};
  const std::pair<std::string, std::string> cases[] = {
      {ahu::json::PrintForm(SetPowerReq{1}), "{1}"},
      {ahu::json::PrintForm(valve), "{03 40}"},
      {ahu::json::PrintForm(valves), "{1 0 0 0 0}"},
      {ahu::json::PlusV(valve), "{FanValve:03 Value:40}"},
      {ahu::json::PlusV(SetPowerReq{-2}), "{Power:-2}"},
      {ahu::json::PlusV(Envelope{"ab", 7, nullptr}), "{SubDeviceId:ab MsgId:7 Data:<nil>}"},
      {ahu::json::PlusV(Envelope{"ab", 7, std::make_shared<Payload>(Payload{"x", json{{"a", 1}}})}),
       R"({SubDeviceId:ab MsgId:7 Data:&{Cmd:x Params:{"a":1}}})"},
      {ahu::json::PrintForm(Sample()),
       R"({z< -3 65535 2.5 true {"k":[1,"v"]} {c <nil>} <nil> [1 2]})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  AllKinds big;
  // 1e6 prints as 1e+06, unlike 2.5 in Sample. Empty strings print as nothing but keep their
  // separator, hence "{ 0".
  big.Real = 1e6;
  EXPECT_EQ(ahu::json::PrintForm(big), "{ 0 0 1e+06 false <nil> { <nil>} <nil> []}");
}

}  // namespace
