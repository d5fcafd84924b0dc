/*
 * Drives a gateway's registration and authentication over HTTP against a local test server, and
 * checks what NewGateway sets up. A test queues an answer with Push, calls Register or
 * Authentication, then compares the returned pair, the state the gateway kept, the recorded
 * requests and the captured log lines. Register has to succeed first, because Authentication sends
 * the identity it stored. The helpers registered and authenticated reach those two states and
 * clear the log, so a test sees only its own lines. The gateway reads the fixture's cfg at each
 * call, which lets tests change it after construction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/log/log.h"
#include "nimbra-sdk/errors/errors.h"
#include "nimbra-sdk/v2/gateway.h"
#include "tests/support/http_server/server.h"
#include "tests/support/log_capture.h"

namespace nimbra::v2 {
namespace {

using ahu::testing::Json;
using ahu::testing::Redirect;
using ahu::testing::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Must stay equal to the device_secret inside kIdentity, or the fixture's check for leaked
// credentials would search for a string that is never in play.
constexpr const char* kSecret = "SECRET-XYZ";
constexpr const char* kIdentity =
    R"({"code":0,"message":"","data":{"device_id":7,"device_secret":"SECRET-XYZ",)"
    R"("device_key":"key-1","device_identifier":"ident-1"}})";
// Hexadecimal text with mixed letter case. It also has to match the access_token inside kAuth.
constexpr const char* kToken = "DEADbeef01";
constexpr const char* kAuth =
    R"({"code":0,"data":{"access_token":"DEADbeef01","access_addr":"broker.example:1883"}})";
// The ten digits of kToken decoded to five bytes, which is the form the gateway's AccessToken
// returns.
const std::string kTokenBytes("\xde\xad\xbe\xef\x01", 5);

// Stores the lines in the order they arrive and ignores the context. The mutex covers each access
// to the list, so lines may be written on one thread and read on another.
class CapturingLogger : public logger::Interface {
 public:
  void Trace(const logger::Context&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Returns a copy, so the caller can walk the lines without holding the lock while more are
  // added.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Members are destroyed in reverse order, so gw goes first, while the configuration, the logger,
// the server and the io_context it was built with still exist.
class GatewayHttp : public ::testing::Test {
 protected:
  GatewayHttp() {
    cfg.NimbraServer = server.Url();
    cfg.ProductKey = "pk-1";
    cfg.Protocol = "mqtt";
    cfg.DeviceCode = "gw-01";
    cfg.Version = "1.0.0";
    cfg.Logger = log;
    Timings timings;
    // Only the HTTP timeout is set, so an answer that never comes ends a call after five seconds;
    // the other timings keep their defaults.
    timings.httpTimeout = std::chrono::seconds(5);
    gw = NewGateway(cfg, io, timings);
  }

  ~GatewayHttp() override {
    // Credentials never reach the log, whatever the test did.
    for (const auto& line : log->Lines()) {
      // Runs before the members are destroyed, so the log can still be read here. Both the secret
      // and the token in its text form are searched for in each captured line.
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kSecret)));
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken)));
    }
  }

  // Leaves the gateway with identity 7, "key-1", "ident-1" and an empty log. The request it makes
  // stays in the server's list, so later requests start at index 1.
  void registered() {
    server.Push(Json(kIdentity));
    auto [data, err] = gw->Register();
    ASSERT_FALSE(err) << err.Text();
    log->Clear();
  }

  // Adds the token and broker address on top of registered, so two requests are already recorded
  // when a test goes on from here.
  void authenticated() {
    registered();
    server.Push(Json(kAuth));
    auto [data, err] = gw->Authentication();
    ASSERT_FALSE(err) << err.Text();
    log->Clear();
  }

  // Covers the parts of the identity that the gateway exposes here; the secret is checked through
  // the body of the authentication request.
  void expectIdentity(int64_t id, const std::string& key, const std::string& identifier) {
    EXPECT_EQ(gw->DeviceId(), id);
    EXPECT_EQ(gw->DeviceKey(), key);
    EXPECT_EQ(gw->DeviceIdentifier(), identifier);
  }

  asio::io_context io;
  Server server;
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  config::Config cfg;
  std::shared_ptr<Gateway> gw;
};

// ---------------------------------------------------------------- Register

TEST_F(GatewayHttp, RegisterPostsTheConfigurationAndKeepsTheIdentity) {
  cfg.ProductKey = "p<k>&\"";
  server.Push(Json(kIdentity));
  auto [data, err] = gw->Register();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->DeviceId, 7);
  EXPECT_EQ(data->DeviceSecret, kSecret);
  EXPECT_EQ(data->DeviceKey, "key-1");
  EXPECT_EQ(data->DeviceIdentifier, "ident-1");
  expectIdentity(7, "key-1", "ident-1");

  const auto q = server.Requests();
  // Fatal, since q[0] is read below.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].method, "POST");
  EXPECT_EQ(q[0].target, "/v1/devices/registration");
  EXPECT_EQ(q[0].body,
            R"({"product_key":"p\u003ck\u003e\u0026\"","device_code":"gw-01","version":"1.0.0"})");
  EXPECT_EQ(q[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(q[0].Header("Connection"), "close");
  EXPECT_EQ(q[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q[0].Header("User-Agent"), "ahu-gateway/" AHU_PROJECT_VERSION);
  EXPECT_EQ(q[0].Header("Content-Length"), std::to_string(q[0].body.size()));
  // The logged result has the id, key and identifier but leaves out the secret, although the
  // returned data contains it.
  EXPECT_THAT(log->Lines(),
              ElementsAre("网关注册结果:{DeviceId:7 DeviceKey:key-1 DeviceIdentifier:ident-1}"));
}

TEST_F(GatewayHttp, AnyHttpStatusCarriesTheAnswer) {
  // The HTTP status is not consulted: with 500 or 503 the body alone decides, and a code of 0 in
  // it counts as success.
  server.Push(Json(kIdentity, 500));
  EXPECT_FALSE(gw->Register().second);
  server.Push(Json(kAuth, 503));
  EXPECT_FALSE(gw->Authentication().second);
  EXPECT_EQ(gw->AccessAddr(), "broker.example:1883");
}

TEST_F(GatewayHttp, AnUndecodableAnswerIsErrResponseFromServer) {
  // Starts from a known identity so that the loop can show each bad answer leaves it untouched.
  registered();
  // The bodies fail for different reasons: no JSON, empty, wrong types, trailing text, an array at
  // the top, a bad escape. 0.0 and 1e0 are refused although their values are whole, because the
  // code must be written as an integer.
  for (const char* body :
       {"<html><body>Bad Gateway</body></html>", "", R"({"code":"0"})", R"({"code":0.0})",
        R"({"code":1e0})", R"({"data":{"device_id":"12"}})", R"({"code":0} trailing)", "[]",
        R"({"code":0,"data":{"device_id":1,"device_secret":"SECRET-XYZ\q"}})"}) {
    server.Push(Json(body));
    auto [data, err] = gw->Register();
    EXPECT_EQ(err, errors::ErrResponseFromServer) << body;
    EXPECT_FALSE(data);
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u) << body;
    EXPECT_THAT(lines[0], StartsWith("json: ")) << body;
    expectIdentity(7, "key-1", "ident-1");
    // Each round expects exactly one line, so the previous one has to go first.
    log->Clear();
  }
}

TEST_F(GatewayHttp, AZeroIdentityRegistersButCannotAuthenticate) {
  // Absent or null data decodes to zero values and is no error. An answer of plain null is treated
  // like an empty object, whose code is 0.
  for (const char* body : {R"({"code":0})", "null", " null\n", R"({"code":0,"data":null})"}) {
    // A full identity is stored before each round, so the zeros checked below prove that it was
    // overwritten and not merely never set.
    registered();
    server.Push(Json(body));
    auto [data, err] = gw->Register();
    ASSERT_FALSE(err) << body << ": " << err.Text();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->DeviceId, 0);
    expectIdentity(0, "", "");
    EXPECT_THAT(log->Lines(),
                ElementsAre("网关注册结果:{DeviceId:0 DeviceKey: DeviceIdentifier:}"));
    log->Clear();

    // The request count before and after shows that Authentication refuses on its own, without
    // asking the server.
    const size_t before = server.Requests().size();
    auto [auth, authErr] = gw->Authentication();
    EXPECT_EQ(authErr, errors::ErrDeviceNotRegister) << body;
    EXPECT_FALSE(auth);
    EXPECT_EQ(server.Requests().size(), before);  // nothing was sent
    EXPECT_THAT(log->Lines(), IsEmpty());
  }
}

TEST_F(GatewayHttp, AuthenticationNeedsEveryPartOfTheIdentity) {
  // Each entry leaves out one of the four members. An accepted answer replaces the whole identity:
  // the second entry lacks the secret, and the "s" stored by the first must not fill the gap.
  for (const char* data : {R"({"device_secret":"s","device_key":"k","device_identifier":"i"})",
                           R"({"device_id":1,"device_key":"k","device_identifier":"i"})",
                           R"({"device_id":1,"device_secret":"s","device_identifier":"i"})",
                           R"({"device_id":1,"device_secret":"s","device_key":"k"})"}) {
    server.Push(Json(std::string(R"({"code":0,"data":)") + data + "}"));
    ASSERT_FALSE(gw->Register().second);
    const size_t before = server.Requests().size();
    EXPECT_EQ(gw->Authentication().second, errors::ErrDeviceNotRegister) << data;
    EXPECT_EQ(server.Requests().size(), before);
  }
}

TEST_F(GatewayHttp, ARefusalCarriesThePlatformsMessage) {
  // Starts with identity, token and address all set, so the end of each round can show that a
  // refusal changes none of them.
  authenticated();
  struct Case {
    const char* body;
    const char* text;
  };
  // A code other than 0 is a refusal, negative ones included. Without a message the error text is
  // empty, yet the error still tests as true, so callers must test the error and not its text.
  for (const Case c : {Case{R"({"code":7,"message":"产品不存在"})", "产品不存在"},
                       Case{R"({"code":7})", ""}, Case{R"({"code":-1,"message":"x"})", "x"}}) {
    server.Push(Json(c.body));
    auto [reg, regErr] = gw->Register();
    ASSERT_TRUE(regErr) << c.body;
    EXPECT_EQ(regErr.Text(), c.text);
    // A refusal is its own error and compares unequal to the fixed ones, so callers can tell it
    // from a transport or decoding failure.
    for (const auto& known : {errors::ErrRegisterToServer, errors::ErrResponseFromServer,
                              errors::ErrDeviceNotRegister, errors::ErrAutoToServer})
      EXPECT_NE(regErr, known);
    EXPECT_FALSE(reg);

    server.Push(Json(c.body));
    auto [auth, authErr] = gw->Authentication();
    ASSERT_TRUE(authErr) << c.body;
    EXPECT_EQ(authErr.Text(), c.text);
    EXPECT_FALSE(auth);

    // The message travels only in the returned error; a refusal writes no log line.
    EXPECT_THAT(log->Lines(), IsEmpty()) << c.body;
    expectIdentity(7, "key-1", "ident-1");
    EXPECT_EQ(gw->AccessToken(), kTokenBytes);
    EXPECT_EQ(gw->AccessAddr(), "broker.example:1883");
  }
}

TEST_F(GatewayHttp, KeysMatchIgnoringLetterCase) {
  // Letter case is ignored at both levels of the object, and unknown keys such as "other" and
  // "extra" are skipped whatever their type.
  server.Push(Json(R"({"CODE":0,"Message":"","Data":{"Device_ID":5,"DEVICE_SECRET":"SECRET-XYZ",)"
                   R"("device_KEY":"k5","Device_Identifier":"i5","other":[1]},"extra":{}})"));
  ASSERT_FALSE(gw->Register().second);
  expectIdentity(5, "k5", "i5");
  server.Push(Json(R"({"Code":0,"DATA":{"Access_Token":"0a","ACCESS_ADDR":"h:1"}})"));
  ASSERT_FALSE(gw->Authentication().second);
  // The two digits "0a" are one byte, 0x0a.
  EXPECT_EQ(gw->AccessToken(), "\x0a");
  EXPECT_EQ(gw->AccessAddr(), "h:1");
}

TEST_F(GatewayHttp, RedirectsAreFollowedByKind) {
  struct Case {
    int status;
    const char* method;
    bool body;
  };
  // After 301, 302 and 303 the POST is repeated as a GET without a body; 307 and 308 keep both
  // method and body.
  for (const Case c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                       Case{307, "POST", true}, Case{308, "POST", true}}) {
    // A new server for each status starts with an empty request list, so q[0] is the original
    // request and q[1] the redirected one.
    Server local;
    cfg.NimbraServer = local.Url();
    local.Push(Redirect(c.status, "/elsewhere"));
    local.Push(Json(kIdentity));
    ASSERT_FALSE(gw->Register().second) << c.status;
    const auto q = local.Requests();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].target, "/elsewhere");
    EXPECT_EQ(q[1].method, c.method) << c.status;
    EXPECT_EQ(q[1].body, c.body ? q[0].body : "") << c.status;
  }
}

TEST_F(GatewayHttp, TooManyRedirectsFailTheRequest) {
  // This handler redirects each request, so only the client's own limit ends the chain.
  server.SetHandler([](const ahu::testing::Request&) { return Redirect(302, "/again"); });
  EXPECT_EQ(gw->Register().second, errors::ErrRegisterToServer);
  // The original request and ten followed redirects make eleven; the next redirect is not followed
  // and Register fails.
  EXPECT_EQ(server.Requests().size(), 11u);
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("请求服务器失败:"));
  EXPECT_THAT(lines[0], HasSubstr("redirects"));
}

TEST_F(GatewayHttp, AGzipAnswerIsDecoded) {
  // The answer body is sent compressed, matching the "Accept-Encoding: gzip" the client announces,
  // and must decode to the same identity.
  auto answer = Json(kIdentity);
  answer.gzip = true;
  server.Push(answer);
  ASSERT_FALSE(gw->Register().second);
  expectIdentity(7, "key-1", "ident-1");
}

TEST_F(GatewayHttp, TransportFailuresAreLoggedAndReported) {
  authenticated();
  // Nothing listens on this port, so connecting fails before any answer could exist.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ahu::testing::ClosedPort());
  cfg.NimbraServer = closed;

  EXPECT_EQ(gw->Register().second, errors::ErrRegisterToServer);
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("请求服务器失败:"));
  // The failure text names the address that was tried, which lets a reader of the log find a wrong
  // setting.
  EXPECT_THAT(lines[0], HasSubstr(closed));
  log->Clear();

  EXPECT_EQ(gw->Authentication().second, errors::ErrAutoToServer);
  lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("POST " + closed));  // the client's text, bare
  // A transport failure costs nothing already held: identity and token are those from before the
  // address was changed.
  expectIdentity(7, "key-1", "ident-1");
  EXPECT_EQ(gw->AccessToken(), kTokenBytes);
}

TEST_F(GatewayHttp, ProxySettingsOfTheEnvironmentAreIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(ahu::testing::ClosedPort());
  // Each of these proxies points at a closed port, so Register could not succeed if one were used.
  ahu::testing::ScopedEnv a("http_proxy", dead), b("HTTPS_PROXY", dead), c("all_proxy", dead),
      d("no_proxy", "");
  server.Push(Json(kIdentity));
  EXPECT_FALSE(gw->Register().second);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(GatewayHttp, TheServerAddressIsUsedVerbatim) {
  // The path is appended without joining slashes, so an address ending in "/" gives a target that
  // starts with "//".
  cfg.NimbraServer = server.Url() + "/";
  server.Push(Json(kIdentity));
  ASSERT_FALSE(gw->Register().second);
  server.Push(Json(kAuth));
  ASSERT_FALSE(gw->Authentication().second);
  const auto q = server.Requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].target, "//v1/devices/registration");
  EXPECT_EQ(q[1].target, "//v1/devices/authentication");
}

TEST_F(GatewayHttp, AnAddressWithoutSchemeFailsBeforeSending) {
  authenticated();
  const size_t before = server.Requests().size();
  cfg.NimbraServer = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(gw->Register().second, errors::ErrRegisterToServer);
  EXPECT_EQ(gw->Authentication().second, errors::ErrAutoToServer);
  EXPECT_EQ(server.Requests().size(), before);
  // One line for each of the two failed calls.
  EXPECT_EQ(log->Lines().size(), 2u);
}

// ---------------------------------------------------------------- Authentication

TEST_F(GatewayHttp, AuthenticationPostsIdSecretAndProtocol) {
  registered();
  server.Push(Json(kAuth));
  auto [data, err] = gw->Authentication();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->AccessToken, kToken);
  EXPECT_EQ(data->AccessAddr, "broker.example:1883");
  EXPECT_EQ(gw->AccessToken(), kTokenBytes);
  EXPECT_EQ(gw->AccessAddr(), "broker.example:1883");
  const auto q = server.Requests();
  // The first request is the registration made by registered, the second the authentication.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].method, "POST");
  EXPECT_EQ(q[1].target, "/v1/devices/authentication");
  // The id and secret come from the stored identity, the protocol from the configuration.
  EXPECT_EQ(q[1].body, R"({"device_id":7,"device_secret":"SECRET-XYZ","protocol":"mqtt"})");
  EXPECT_EQ(q[1].Header("Content-Type"), "application/json");
  // Only the address is logged; the token is left out of the line.
  EXPECT_THAT(log->Lines(), ElementsAre("网关认证结果:{AccessAddr:broker.example:1883}"));
}

// An answer's token: its bytes when it is hexadecimal text, else Go's encoding/hex error
// and the previous token and address kept.
struct TokenCase {
  const char* name;
  std::optional<std::string> token;  // the access_token member; none: absent
  std::string bytes{};               // what the gateway keeps, when accepted
  const char* error = nullptr;       // the refusal's text
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

// Inherits the fixture's destructor too, so the credential check also runs after each token case.
class Tokens : public GatewayHttp, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(Tokens, AreDecodedOrRefusedKeepingThePreviousOnes) {
  const TokenCase& c = GetParam();
  // Gives the gateway a token and address to lose, so that a refused token can be seen to keep
  // both.
  authenticated();
  // The comma belongs to the member, so leaving the member out still gives valid JSON. dump adds
  // the quotes and escapes such as the newline in "0\n".
  const std::string member =
      c.token ? R"("access_token":)" + nlohmann::json(*c.token).dump() + "," : std::string();
  server.Push(Json(R"({"code":0,"data":{)" + member + R"("access_addr":"new:2"}})"));
  auto [data, err] = gw->Authentication();
  // The result line comes before the token is read.
  EXPECT_THAT(log->Lines(), ElementsAre("网关认证结果:{AccessAddr:new:2}"));
  // Token and address change together: an accepted answer replaces both, and a refused token also
  // holds back the new address "new:2".
  if (c.error == nullptr) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(gw->AccessToken(), c.bytes);
    EXPECT_EQ(gw->AccessAddr(), "new:2");
  } else {
    EXPECT_FALSE(data);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(gw->AccessToken(), kTokenBytes);
    EXPECT_EQ(gw->AccessAddr(), "broker.example:1883");
  }
}

// Digits are read in pairs: "0aBcDeF9" gives 0a bc de f9. An absent and an empty token are both
// accepted as no bytes. In "g0a" the bad digit is reported before the odd length, while "abc" has
// only good digits and so fails on its length. The character is quoted in the error only when it
// is printable.
INSTANTIATE_TEST_SUITE_P(
    Authentication, Tokens,
    ::testing::Values(TokenCase{"MixedCase", "0aBcDeF9", std::string("\x0a\xbc\xde\xf9", 4)},
                      TokenCase{"LowerCase", "0abcdef9", std::string("\x0a\xbc\xde\xf9", 4)},
                      TokenCase{"Absent", std::nullopt, ""}, TokenCase{"Empty", "", ""},
                      TokenCase{"OddLength", "abc", "", "encoding/hex: odd length hex string"},
                      TokenCase{"BadLowDigit", "0g", "", "encoding/hex: invalid byte: U+0067 'g'"},
                      TokenCase{"BadBeforeOddLength", "g0a", "",
                                "encoding/hex: invalid byte: U+0067 'g'"},
                      TokenCase{"Blank", "00 1", "", "encoding/hex: invalid byte: U+0020 ' '"},
                      TokenCase{"Unprintable", "0\n", "", "encoding/hex: invalid byte: U+000A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayHttp, AnUndecodableAuthenticationAnswerKeepsTheToken) {
  authenticated();
  // A wrong type inside data and a code that is no integer count as undecodable, just like text
  // that is no JSON.
  for (const char* body : {"", "<html/>", R"({"data":{"access_token":5}})", R"({"code":0.5})"}) {
    server.Push(Json(body));
    EXPECT_EQ(gw->Authentication().second, errors::ErrResponseFromServer) << body;
    EXPECT_EQ(gw->AccessToken(), kTokenBytes);
    EXPECT_EQ(gw->AccessAddr(), "broker.example:1883");
  }
  // One line for each of the four bodies.
  EXPECT_EQ(log->Lines().size(), 4u);
}

// ---------------------------------------------------------------- NewGateway

using StdoutCapture = ahu::testing::LogCapture;

TEST(NewGateway, InstallsTheDefaultLoggerSwitchedByDebug) {
  asio::io_context io;
  for (const bool debug : {false, true}) {
    config::Config cfg;
    cfg.Debug = debug;
    auto gw = NewGateway(cfg, io);
    // NewGateway writes the logger it made back into the caller's configuration, so both sides
    // share one object.
    ASSERT_TRUE(cfg.Logger);
    EXPECT_EQ(gw->Settings().Logger, cfg.Logger);
    StdoutCapture out;
    logger::Tracef(cfg.Logger.get(), "{}", "abc");
    const auto writes = out.Records();
    // The logger is installed in both cases; Debug only decides whether a trace reaches stdout. A
    // printed line starts with "\r\n" and ends with the tag, the message and a newline.
    if (debug) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_THAT(writes[0], StartsWith("\r\n"));
      EXPECT_THAT(writes[0], ::testing::EndsWith(" [NIMBRA-SDK]abc\n"));
    } else {
      EXPECT_THAT(writes, IsEmpty());
    }
  }
}

TEST(NewGateway, KeepsASuppliedLogger) {
  asio::io_context io;
  config::Config cfg;
  auto mine = std::make_shared<CapturingLogger>();
  cfg.Logger = mine;
  // Debug is off, yet the supplied logger still receives the line: the switch governs the default
  // logger and not one the caller brings.
  cfg.Debug = false;
  auto gw = NewGateway(cfg, io);
  EXPECT_EQ(cfg.Logger, mine);
  logger::Tracef(cfg.Logger.get(), "x{}", 1);
  EXPECT_THAT(mine->Lines(), ElementsAre("x1"));
}

TEST(NewGateway, TlsFilesAreOnlyNeededInTlsMode) {
  asio::io_context io;
  config::Config plain;
  EXPECT_TRUE(NewGateway(plain, io));
  config::Config tls;
  tls.UseTls = true;
  tls.CaFile = "client.pem";
  tls.KeyFile = "client.key";
  EXPECT_TRUE(NewGateway(tls, io));  // the files are read only when connecting
}

TEST(NewGatewayDeathTest, TlsWithoutBothFilesEndsTheProcess) {
  // In this style the child process runs the test binary anew up to the statement, instead of
  // continuing from a bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* ca;
    const char* key;
  };
  // Either file missing is enough, as are both.
  for (const Case c : {Case{"", "client.key"}, Case{"client.pem", ""}, Case{"", ""}}) {
    // The statement runs in the child process, so the exit does not end the test run. The exit
    // code must be 2 and the text must appear on stderr.
    EXPECT_EXIT(
        {
          asio::io_context io;
          config::Config cfg;
          cfg.UseTls = true;
          cfg.CaFile = c.ca;
          cfg.KeyFile = c.key;
          NewGateway(cfg, io);
        },
        ::testing::ExitedWithCode(2), "use tls: CaFile and CaKey must be provide")
        << c.ca << "/" << c.key;
  }
}

}  // namespace
}  // namespace nimbra::v2
