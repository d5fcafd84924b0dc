// The status endpoint's web configuration: the file as Prometheus exporters write it, what
// is refused (and that no refusal shows a value), basic credentials, bcrypt checks, the TLS
// files loaded and their changes noticed.
#include "ops/web_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ops/basic_auth.h"
#include "ops/web_security.h"
#include "tests/ops/web_fixture.h"
#include "tools/support-cpp/certificates.h"
#include "tools/support-cpp/process.h"

namespace {

using ahu::ops::ParseWebConfig;
using ahu::ops::TlsFiles;
using ahu::ops::WebConfig;
using ::testing::HasSubstr;
using ::testing::Not;

// A hash of the right form, 60 characters long. The parser's tests need just the form; no password
// is checked against it.
const std::string kHash = "$2y$10$Q1p/8bZ3EWeaWjNNYOJqQOb5gDHZs3DNYUpUCn7Pz/AAAyYh1wAe2";

TEST(WebConfig, TakesWhatExportersWrite) {
  struct Case {
    const char* name;
    std::string yaml;
    bool tls;
    size_t users;
  };
  // A file with nothing in it, or with sections that hold nothing, is accepted and turns on
  // neither TLS nor users. The last section of the list guards that a bare key is not taken for a
  // fault.
  const Case cases[] = {
      {"empty", "", false, 0},
      {"comments only", "# nothing yet\n", false, 0},
      {"users only", "basic_auth_users:\n  prometheus: " + kHash + "\n", false, 1},
      {"TLS only", "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n", true, 0},
      {"both",
       "tls_server_config:\n  cert_file: /etc/c.pem\n  key_file: k.pem\n"
       "  min_version: TLS13\nbasic_auth_users:\n  a: " +
           kHash + "\n  b: " + kHash + "\n",
       true, 2},
      {"empty sections", "tls_server_config:\nbasic_auth_users:\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseWebConfig(c.yaml, "/srv/web");
    // ParseWebConfig returns either the configuration or a text that says why not; the text is
    // read here only if the assertion fails.
    ASSERT_TRUE(std::holds_alternative<WebConfig>(parsed)) << std::get<std::string>(parsed);
    const WebConfig& w = std::get<WebConfig>(parsed);
    EXPECT_EQ(w.tls.has_value(), c.tls);
    EXPECT_EQ(w.users.size(), c.users);
  }
  // Takes the case named "both" by its index, so a case put in before it would have to move the 4.
  const auto both = std::get<WebConfig>(ParseWebConfig(cases[4].yaml, "/srv/web"));
  // An absolute path is kept as written, while a relative one is joined to the directory given as
  // the second argument.
  EXPECT_EQ(both.tls->certFile, "/etc/c.pem");
  EXPECT_EQ(both.tls->keyFile, "/srv/web/k.pem");  // beside the file
  // TLS13 in the file becomes 0x0304, the number the TLS protocol itself uses for version 1.3.
  EXPECT_EQ(both.tls->minVersion, 0x0304);
  // The users keep the order of the file.
  EXPECT_EQ(both.users[1].name, "b");
  EXPECT_EQ(both.users[1].hash, kHash);
}

TEST(WebConfig, RefusesWhatItCannotHonourAndNeverShowsAValue) {
  const std::string hash = kHash;
  struct Case {
    std::string yaml;
    const char* says;
  };
  // A setting that is not supported is refused by name, not passed over, so nobody relies on a
  // limit that is not in force. A hash one character short, 59 of 60, is refused, and so is a name
  // given twice. Settings are also checked against each other: a certificate needs its key,
  // verifying clients needs a CA file, and a maximum of TLS12 under a minimum of TLS13 leaves no
  // version to speak.
  const Case cases[] = {
      {"basic_auth_users:\n  a: plain-password\n", "basic_auth_users.a is not a bcrypt hash"},
      {"basic_auth_users:\n  a: $6$rounds=5000$salt$x\n",
       "basic_auth_users.a is not a bcrypt hash"},
      {"basic_auth_users:\n  a: " + hash.substr(0, 59) + "\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  a: " + hash + "\n  a: " + hash + "\n", "is there twice"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "a name with a colon"},
      {"basic_auth_users: [a, b]\n", "basic_auth_users is not a map"},
      {"tls_server_config:\n  cert_file: c.pem\n", "needs both cert_file and key_file"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [X]\n",
       "tls_server_config.cipher_suites is not supported here"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_allowed_sans: [x]\n",
       "client_allowed_sans is not supported here"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: "
       "RequireAnyClientCert\n",
       "client_auth_type is not one of"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "needs client_ca_file"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS9\n",
       "min_version is not one of"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n"
       "  max_version: TLS12\n",
       "max_version is below min_version"},
      {"http_server_config:\n  http2: false\n", "http_server_config is not supported here"},
      {"basic_auth_users:\n  a: " + hash + "\n nope: [\n", "not YAML: line"},
      {"- a\n- b\n", "not a map of settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto parsed = ParseWebConfig(c.yaml, "/srv");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    const std::string& says = std::get<std::string>(parsed);
    EXPECT_THAT(says, HasSubstr(c.says));
    // The message may name the setting and the user but not repeat the value. These three pieces
    // stand for the values in the cases: the start of a bcrypt hash, a password written in plain,
    // and a part of a hash of another kind.
    EXPECT_THAT(says, Not(HasSubstr("$2y$")));
    EXPECT_THAT(says, Not(HasSubstr("plain-password")));
    EXPECT_THAT(says, Not(HasSubstr("salt")));
  }
}

TEST(BasicAuth, Credentials) {
  struct Case {
    const char* authorization;
    std::optional<std::pair<std::string, std::string>> credentials;
  };
  // The scheme is matched without regard to case. The name ends at the first colon, so a password
  // may contain colons, and both parts may be empty as long as the colon is there. Base64 must be
  // complete: missing padding, padding in the middle or characters outside the alphabet give no
  // credentials.
  const Case cases[] = {
      {"Basic cHJvbTpzM2NyZXQ=", std::pair<std::string, std::string>{"prom", "s3cret"}},
      {"basic cHJvbTpzM2NyZXQ=", std::pair<std::string, std::string>{"prom", "s3cret"}},
      {"Basic cHJvbTphOmI=", std::pair<std::string, std::string>{"prom", "a:b"}},  // first colon
      {"Basic cHJvbTo=", std::pair<std::string, std::string>{"prom", ""}},
      {"Basic Og==", std::pair<std::string, std::string>{"", ""}},
      {"Basic cHJvbQ==", std::nullopt},         // no colon
      {"Basic cHJvbTpzM2NyZXQ", std::nullopt},  // no padding
      {"Basic cHJv=TpzM2NyZXQ=", std::nullopt},
      {"Basic !!!!", std::nullopt},
      {"Bearer cHJvbTpzM2NyZXQ=", std::nullopt},
      {"cHJvbTpzM2NyZXQ=", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = ahu::ops::ParseBasic(c.authorization);
    // Stops the test if one side has credentials and the other has none, so after the next line
    // both can be dereferenced.
    ASSERT_EQ(got.has_value(), c.credentials.has_value()) << c.authorization;
    if (!got) continue;
    EXPECT_EQ(got->name, c.credentials->first) << c.authorization;
    EXPECT_EQ(got->password, c.credentials->second) << c.authorization;
  }
}

// Builds the Authorization header a client would send, with its own base64 encoder, so the check
// is not tested against its own decoder.
std::string Basic(const std::string& name, const std::string& password) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = name + ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes fill 24 bits, which are then read as four digits of 6 bits. The cast to unsigned
    // char keeps a byte of 0x80 or more from becoming negative and setting the bits above it.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    // Padding stands in for bytes that are not there. The 5 bytes of "prom:" make one full group
    // and one of two bytes, so the text has 8 characters and ends in a single =.
    out += i + 1 < in.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return "Basic " + out;
}

TEST(BasicAuth, ChecksTheBcryptHashOfEachUser) {
  // The hashes are made here at the fixture's default cost of 4, the cheapest, since each check
  // has to run bcrypt again.
  ahu::ops::PasswordCheck check({{"prom", ahu::testing::Bcrypt("s3cret")},
                                 {"ops", ahu::testing::Bcrypt("other pass: with colon")}});
  // The order matters: one PasswordCheck serves all the cases, so the wrong passwords for prom
  // come after the right one has been accepted and must not profit from it.
  const std::pair<std::string, bool> cases[] = {
      {Basic("prom", "s3cret"), true},
      {Basic("prom", "s3cret"), true},  // remembered, and still right
      {Basic("ops", "other pass: with colon"), true},
      {Basic("prom", "S3cret"), false},
      {Basic("prom", "s3cret "), false},
      {Basic("prom", ""), false},
      {Basic("ops", "s3cret"), false},  // another user's password
      {Basic("nobody", "s3cret"), false},
      {Basic("Prom", "s3cret"), false},  // names are exact
      {"Basic garbage", false},
      {"", false},
  };
  for (const auto& [authorization, allowed] : cases) {
    EXPECT_EQ(check.Check(authorization), allowed) << authorization;
  }
  EXPECT_FALSE(check.Empty());
  // Without users there is nothing to check against, and Empty tells that apart from a check that
  // refuses.
  EXPECT_TRUE(ahu::ops::PasswordCheck({}).Empty());
}

TEST(WebSecurity, LoadsTheTlsFilesAndNoticesTheirChanges) {
  const ahu::support::Certificates certificates;
  // The certificates are generated for the test; if that fails, the log says why.
  ASSERT_TRUE(certificates.Made()) << certificates.Log();
  ahu::support::TempDir dir;
  // Two pairs of a certificate and its key.
  const std::pair<std::string, std::string> copies[] = {
      {certificates.ServerCert(), "cert.pem"},
      {certificates.ServerKey(), "key.pem"},
      {certificates.ExpiredServerCert(), "other-cert.pem"},
      {certificates.ExpiredServerKey(), "other-key.pem"},
  };
  // Works on copies in a directory of its own, because the test overwrites the key below.
  for (const auto& [from, to] : copies) std::filesystem::copy_file(from, dir.path() / to);
  const auto file = dir.path() / "web.yml";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // LoadWebSecurity reads it. Each call replaces what was there.
  auto write = [&](const std::string& text) { std::ofstream(file) << text; };
  write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
  auto loaded = ahu::ops::LoadWebSecurity(file);
  ASSERT_TRUE((std::holds_alternative<std::shared_ptr<const ahu::ops::WebSecurity>>(loaded)))
      << std::get<std::string>(loaded);
  const auto security = std::get<std::shared_ptr<const ahu::ops::WebSecurity>>(loaded);
  EXPECT_TRUE(security->tlsOn());
  // The file has no basic_auth_users, so TLS is on without a password being asked for.
  EXPECT_FALSE(security->Authenticates());
  ASSERT_EQ(security->stamps.size(), 3u);  // the file, the certificate, the key
  // Compared with the stamps taken at loading; nothing has been touched since, so this must not
  // report a change.
  EXPECT_FALSE(ahu::ops::Changed(security->stamps));
  // A key rewritten in place is a change, though the file's name stays.
  std::filesystem::copy_file(dir.path() / "other-key.pem", dir.path() / "key.pem",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(ahu::ops::Changed(security->stamps));

  struct Case {
    const char* yaml;
    const char* says;
  };
  // These cases depend on the overwrite above: key.pem now belongs to other-cert.pem, so the pair
  // that loaded before no longer fits. The last case uses a matching pair, so that loading gets as
  // far as the CA file that is not there.
  const Case wrong[] = {
      // The key is now the other certificate's.
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n",
       "tls_server_config.key_file"},
      {"tls_server_config:\n  cert_file: none.pem\n  key_file: key.pem\n",
       "tls_server_config.cert_file"},
      {"tls_server_config:\n  cert_file: other-cert.pem\n  key_file: none.pem\n",
       "tls_server_config.key_file"},
      {"tls_server_config:\n  cert_file: other-cert.pem\n  key_file: other-key.pem\n"
       "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: none.pem\n",
       "tls_server_config.client_ca_file"},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.yaml);
    write(c.yaml);
    const auto result = ahu::ops::LoadWebSecurity(file);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // The message must name the setting at fault, so that whoever edits the file knows which path
    // to look at, and must not carry the text of a key.
    EXPECT_THAT(std::get<std::string>(result), HasSubstr(c.says));
    EXPECT_THAT(std::get<std::string>(result), Not(HasSubstr("PRIVATE KEY")));
  }
  // A configuration file that does not exist is an error with a message too, not an empty
  // configuration.
  EXPECT_THAT(std::get<std::string>(ahu::ops::LoadWebSecurity(dir.path() / "absent.yml")),
              HasSubstr("cannot be read"));
}

}  // namespace
