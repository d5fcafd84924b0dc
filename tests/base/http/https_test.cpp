// https to the platform's API: the server is verified against the CA and by its host
// name, over TLS 1.2 or newer whatever the system's OpenSSL configuration allows, and an
// exchange begun over TLS never goes on in the clear (its body carries the product key or
// the device secret, its answer the token).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "base/http/client.h"
#include "tests/support/http_server/server.h"
#include "tools/support-cpp/certificates.h"
#include "tools/support-cpp/process.h"

namespace ahu::http {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::Redirect;
using testing::Server;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::Certificates::Available()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(certs_.Made()) << certs_.Log();
  }
  // An https server with the broker's certificate of the test CA (for "localhost").
  Server::Options Tls(int maxTlsVersion = 0) const {
    return {.tls = true,
            .certFile = certs_.ServerCert(),
            .keyFile = certs_.ServerKey(),
            .maxTlsVersion = maxTlsVersion};
  }
  Client Trusting() const {
    return Client(std::chrono::seconds(10), Client::kDefaultMaxBody, certs_.Ca());
  }

  support::Certificates certs_;
};

TEST_F(HttpsTest, TheServerIsVerifiedAgainstTheCaAndByItsHostName) {
  const struct {
    const char* name;
    std::string cert, key;
    const char* host;
    std::string ca;  // empty: the system's trusted certificates
    bool taken;
  } cases[] = {
      {"the CA's certificate for the host", certs_.ServerCert(), certs_.ServerKey(), "localhost",
       certs_.Ca(), true},
      {"the same server by its address, which the certificate does not name", certs_.ServerCert(),
       certs_.ServerKey(), "127.0.0.1", certs_.Ca(), false},
      {"a CA that signed nothing of it", certs_.ServerCert(), certs_.ServerKey(), "localhost",
       certs_.OtherCa(), false},
      {"an expired certificate", certs_.ExpiredServerCert(), certs_.ExpiredServerKey(), "localhost",
       certs_.Ca(), false},
      {"a CA the system does not trust", certs_.ServerCert(), certs_.ServerKey(), "localhost", "",
       false},
  };
  for (const auto& c : cases) {
    Server server({.tls = true, .certFile = c.cert, .keyFile = c.key});
    server.Push(Json(R"({"code":0})"));
    const Result r = Client(std::chrono::seconds(10), Client::kDefaultMaxBody, c.ca)
                         .Post(server.Url(c.host) + "/v1/devices/registration", "{}");
    EXPECT_EQ(r.error.empty(), c.taken) << c.name << ": " << r.error;
    EXPECT_EQ(r.sent, c.taken) << c.name;
    EXPECT_EQ(server.Requests().size(), c.taken ? 1u : 0u) << c.name;
  }
}

// Whatever the redirect: a POST repeated with its body, or a GET whose answer would be
// taken as the platform's.
TEST_F(HttpsTest, ARedirectThatLeavesHttpsIsRefused) {
  for (const int status : {301, 302, 303, 307, 308}) {
    Server plain;
    Server secure(Tls());
    secure.Push(Redirect(status, plain.Url() + "/v1/devices/authentication"));
    const Result r = Trusting().Post(secure.Url("localhost") + "/v1/devices/authentication",
                                     R"({"device_id":1,"device_secret":"s3cret"})");
    EXPECT_THAT(r.error, HasSubstr("refused a redirect that leaves https")) << status;
    EXPECT_EQ(r.status, 0) << status;
    EXPECT_TRUE(plain.Requests().empty()) << status;
  }
  // Within https a redirect is followed as ever.
  Server secure(Tls());
  secure.Push(Redirect(308, "/v2/devices/authentication"));
  secure.Push(Json(R"({"code":0})"));
  const Result r = Trusting().Post(secure.Url("localhost") + "/v1/devices/authentication", "{}");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(secure.Requests().size(), 2u);
  EXPECT_EQ(secure.Requests()[1].target, "/v2/devices/authentication");
}

// A server that speaks TLS 1.1 at most, on a system whose OpenSSL configuration
// (OPENSSL_CONF) allows TLS 1.0 and every security level: the client still refuses it,
// before a request goes out. OpenSSL reads its configuration once in a process, so the
// exchange runs in a fresh one.
TEST_F(HttpsTest, BelowTls12IsRefusedWhateverTheSystemAllows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  support::TempDir dir;
  const auto conf = dir.path() / "openssl.cnf";
  support::WriteFile(conf,
                     "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                     "[ssl_sect]\nsystem_default = system_default_sect\n"
                     "[system_default_sect]\nMinProtocol = TLSv1\n"
                     "CipherString = DEFAULT:@SECLEVEL=0\n");
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  EXPECT_EXIT(
      {
        Server old(Tls(TLS1_1_VERSION));
        const Result r = Trusting().Post(old.Url("localhost") + "/v1/devices/registration", "{}");
        std::_Exit(!r.sent && !r.error.empty() && old.Requests().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("OPENSSL_CONF");
}

}  // namespace
}  // namespace ahu::http
