/*
 * Checks how JSON answers are decoded into response records and how request records are written.
 * Decode fills the record and returns an error that is false on success; a failed decode must
 * leave the record as it was. Tables of bodies cover what is accepted, what is refused and with
 * which text, followed by tests that errors do not leak a secret and that deep nesting stays
 * cheap. The last tests cover the login record and the key order and escaping of requests.
 */
#include "nimbra-sdk/schema/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "tests/support/alloc/alloc.h"

namespace nimbra::schema {
namespace {

using ::testing::HasSubstr;

// One accepted body and the whole record it must give. A field the body leaves out or sets to null
// is expected as 0 or "".
struct Good {
  const char* body;
  int64_t code;
  const char* message;
  int64_t deviceId;
  const char* secret;
  const char* key;
  const char* identifier;
};

TEST(DecodeRegisterResponse, AcceptsWhatTheRulesAllow) {
  // Keys match whatever their case, and of several matching keys the last in the text decides:
  // {"code":2,"Code":1} gives 1. A key inside an unknown object does not count, so the 99 under
  // "extra" is passed over. A bare null is a valid body and gives an empty record.
  const Good cases[] = {
      {R"({"code":0,"message":"ok","data":{"device_id":7,"device_secret":"s",)"
       R"("device_key":"k","device_identifier":"i"}})",
       0, "ok", 7, "s", "k", "i"},
      {" \t\r\n{\"code\":3}\n ", 3, "", 0, "", "", ""},
      {"null", 0, "", 0, "", "", ""},
      {" null ", 0, "", 0, "", "", ""},
      {"{}", 0, "", 0, "", "", ""},
      {R"({"code":null,"message":null,"data":null})", 0, "", 0, "", "", ""},
      {R"({"data":{"device_id":null,"device_key":null}})", 0, "", 0, "", "", ""},
      {R"({"CODE":5,"Message":"m","Data":{"Device_ID":9,"DEVICE_KEY":"K"}})", 5, "m", 9, "", "K",
       ""},
      {R"({"unknown":[1,{"a":"b"}],"code":1,"extra":{"code":99},"x":1.5,"y":true})", 1, "", 0, "",
       "", ""},
      {R"({"code":-9223372036854775808})", INT64_MIN, "", 0, "", "", ""},
      {R"({"code":9223372036854775807})", INT64_MAX, "", 0, "", "", ""},
      {R"({"code":-0})", 0, "", 0, "", "", ""},
      // An exact key wins over a case-insensitive one, whatever their order.
      {R"({"Code":1,"code":2})", 2, "", 0, "", "", ""},
      {R"({"code":2,"Code":1})", 1, "", 0, "", "", ""},
      // Later duplicates replace earlier ones, as they come.
      {R"({"code":1,"CODE":2,"code":3})", 3, "", 0, "", "", ""},
      {R"({"message":"\u00e9\"\\\n"})", 0, "\u00e9\"\\\n", 0, "", "", ""},
  };
  for (const Good& c : cases) {
    RegisterResponse r;
    r.Code = 42;  // overwritten: the result starts from zero
    // The second Decode runs just when the assertion fails, to fetch the text for the message.
    ASSERT_FALSE(Decode(c.body, r)) << c.body << ": " << Decode(c.body, r).Text();
    EXPECT_EQ(r.Code, c.code) << c.body;
    EXPECT_EQ(r.Message, c.message) << c.body;
    EXPECT_EQ(r.Data.DeviceId, c.deviceId) << c.body;
    EXPECT_EQ(r.Data.DeviceSecret, c.secret) << c.body;
    EXPECT_EQ(r.Data.DeviceKey, c.key) << c.body;
    EXPECT_EQ(r.Data.DeviceIdentifier, c.identifier) << c.body;
  }
}

TEST(DecodeRegisterResponse, RejectsWhatTheRulesForbid) {
  // The body is a string_view because two rows hold a NUL byte, where a C string would end. The
  // error is a part of the expected text, not all of it.
  struct Bad {
    std::string_view body;
    const char* error;
  };
  // Offsets count from 0: in {"code":0} x the stray x is at 11. An int64 field takes plain
  // integers, so 0.0, 1e2 and 1E0 are refused although their values are whole, and so is a number
  // one past either end of the range. Text that could still become valid, such as nul, is reported
  // as ended too early; nulx is a syntax error.
  const Bad cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"<html><body>502</body></html>", "syntax error at offset 0"},
      {R"({"code":0)", "unexpected end of JSON input"},
      {R"({"code":0} x)", "syntax error at offset 11"},
      {R"({"code":0}{})", "syntax error"},
      {R"({"code":0,})", "syntax error"},
      {R"({'code':0})", "syntax error"},
      {R"({"code":"0"})", "cannot unmarshal string into field code of type int64"},
      {R"({"code":0.0})", "cannot unmarshal number 0.0 into field code of type int64"},
      {R"({"code":1e2})", "cannot unmarshal number 1e2 into field code of type int64"},
      {R"({"code":1E0})", "number 1E0"},
      {R"({"code":9223372036854775808})", "number 9223372036854775808 into field code"},
      {R"({"code":-9223372036854775809})", "into field code of type int64"},
      {R"({"code":true})", "cannot unmarshal bool into field code"},
      {R"({"code":[0]})", "cannot unmarshal array into field code"},
      {R"({"code":{}})", "cannot unmarshal object into field code"},
      {R"({"message":5})", "cannot unmarshal number into field message of type string"},
      {R"({"message":false})", "cannot unmarshal bool into field message of type string"},
      {R"({"data":"x"})", "cannot unmarshal string into field data of type object"},
      {R"({"data":[]})", "cannot unmarshal array into field data of type object"},
      {R"({"data":{"device_id":"12"}})",
       "cannot unmarshal string into field data.device_id of type int64"},
      {R"({"Data":{"DEVICE_ID":1.5}})", "number 1.5 into field data.device_id"},
      {R"({"data":{"device_secret":1}})", "cannot unmarshal number into field data.device_secret"},
      {"[]", "cannot unmarshal array into value of type RegisterResponse"},
      {R"("text")", "cannot unmarshal string into value of type RegisterResponse"},
      {"0", "cannot unmarshal number into value of type RegisterResponse"},
      {"true", "cannot unmarshal bool into value of type RegisterResponse"},
      {"nul", "unexpected end of JSON input"},
      {"nulx", "syntax error"},
      {"null null", "syntax error"},
      // nlohmann-json stops at a NUL byte as at the end of the text (found by fuzzing).
      {std::string_view("{\"code\":0}\0junk", 15), "syntax error at offset 10"},
      {std::string_view("null\0", 5), "syntax error at offset 4"},
      // A syntax error anywhere wins over a type mismatch earlier on.
      {R"({"code":"x",)", "unexpected end of JSON input"},
  };
  for (const Bad& c : cases) {
    RegisterResponse r;
    // Marks that the failed decode must leave alone, one in the record itself and one in its
    // nested data.
    r.Code = 42;
    r.Data.DeviceKey = "kept";
    const ahu::Error e = Decode(c.body, r);
    ASSERT_TRUE(e) << c.body;
    EXPECT_THAT(e.Text(), HasSubstr(c.error)) << c.body;
    EXPECT_THAT(e.Text(), ::testing::StartsWith("json: ")) << c.body;
    EXPECT_EQ(r.Code, 42) << c.body;  // a failed decode changes nothing
    EXPECT_EQ(r.Data.DeviceKey, "kept") << c.body;
  }
}

TEST(DecodeRegisterResponse, ErrorTextsNeverQuoteTheBody) {
  // A malformed secret must not reach the log through the decoder's message.
  for (const char* body : {"{\"data\":{\"device_secret\":\"TOPSECRET\\x\"}}",
                           "{\"data\":{\"device_secret\":\"TOPSECRET\x01\"}}",
                           "{\"data\":{\"device_secret\":\"TOPSECRET\"} junk",
                           "{\"data\":{\"device_secret\":\"TOPSECRET"}) {
    // The four bodies break in different places: a bad escape, a raw control character, junk after
    // the string's object, and a string that is cut off.
    RegisterResponse r;
    const ahu::Error e = Decode(body, r);
    ASSERT_TRUE(e) << body;
    EXPECT_THAT(e.Text(), ::testing::Not(HasSubstr("TOPSECRET"))) << e.Text();
    // Stricter than the line above: it also catches a message that quotes just the tail of the
    // value, such as PSECRET. The match minds case, so the field name device_secret may appear.
    EXPECT_THAT(e.Text(), ::testing::Not(HasSubstr("SECRET"))) << e.Text();
  }
}

// Every open array or object costs the decoder a frame: nesting is bounded as it is
// read, so that what decoding allocates stays small beside the body, however deep the
// brackets go.
TEST(DecodeRegisterResponse, NestingDeeperThan512LevelsFails) {
  // Repeats the opening text alone; a row that wants a closed body adds the closing brackets
  // itself.
  auto nest = [](std::string_view open, int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    return out;
  };
  struct Row {
    const char* name;
    std::string body;
  };
  // As a byte count for single brackets this is 4194304. The object row divides by 5 because {"a":
  // has five characters, which keeps its body near the same size.
  constexpr int kDeep = 4 << 20;  // 4 MiB of brackets, the body of a small gzip answer
  // The first three bodies are never closed, yet must fail for their depth and not for their early
  // end: the limit has to act while reading. The last one is well formed, so its 513 levels are
  // the sole reason to refuse it.
  const std::vector<Row> table = {
      {"arrays at the top", nest("[", kDeep)},
      {"arrays in an unknown key", "{\"extra\":" + nest("[", kDeep)},
      {"objects in the data record",
       "{\"data\":{\"device_key\":\"k\",\"x\":" + nest("{\"a\":", kDeep / 5)},
      {"closed, one level too deep", nest("[", 513) + std::string(513, ']')},
  };
  for (const auto& row : table) {
    RegisterResponse r;
    r.Code = 42;
    ahu::Error e;
    size_t work = 0;
    {
      // The meter lives just around the Decode call, so that building the body and the checks
      // below are not counted.
      ahu::testing::AllocationMeter meter;
      e = Decode(row.body, r);
      work = meter.Bytes();
    }
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(e.Text(), "json: exceeded maximum nesting depth") << row.name;
    EXPECT_EQ(r.Code, 42) << row.name;
    // 256 KiB, a sixteenth of the 4 MiB bodies. A decoder that kept even one byte for each bracket
    // of the array rows would go past it.
    EXPECT_LT(work, 256u << 10) << row.name << ": " << work << " bytes allocated";
  }
  RegisterResponse r;
  // The outer object is one level and the arrays are 511, which makes exactly the 512 that are
  // allowed.
  const std::string deepest = "{\"code\":7,\"x\":" + nest("[", 511) + std::string(511, ']') + "}";
  ASSERT_FALSE(Decode(deepest, r)) << "512 levels, the object included";
  EXPECT_EQ(r.Code, 7);
}

// The key matches in upper case, while the token's value keeps its own case. Errors name the path
// of the nested field, or the record type when the body as a whole has the wrong kind.
TEST(DecodeLoginResponse, MapsTokenAndAddress) {
  LoginResponse r;
  ASSERT_FALSE(
      Decode(R"({"code":0,"data":{"ACCESS_TOKEN":"0aFF","access_addr":"broker:1883"}})", r));
  EXPECT_EQ(r.Data.AccessToken, "0aFF");
  EXPECT_EQ(r.Data.AccessAddr, "broker:1883");
  EXPECT_THAT(Decode(R"({"data":{"access_token":12}})", r).Text(),
              HasSubstr("cannot unmarshal number into field data.access_token of type string"));
  EXPECT_THAT(Decode("[1]", r).Text(), HasSubstr("value of type LoginResponse"));
}

TEST(RequestRecords, WriteTheirKeysInOrder) {
  EXPECT_EQ(ahu::json::ToString(RegisterRequestParams{"pk", "dc", "1.0.0"}),
            R"({"product_key":"pk","device_code":"dc","version":"1.0.0"})");
  EXPECT_EQ(ahu::json::ToString(AuthRequestParams{-5, "s<e>\"c", "mqtt"}),
            R"({"device_id":-5,"device_secret":"s\u003ce\u003e\"c","protocol":"mqtt"})");
}

}  // namespace
}  // namespace nimbra::schema
