// The status endpoint with a web configuration (Server.StatusWebConfig): TLS with a
// certificate made here and passwords as bcrypt hashes. Asked with curl, scraped by a real
// Prometheus server over TLS with basic auth, and its page opened in headless Chromium;
// the probes answer without credentials; nothing secret in the gateway's log.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/ops/web_fixture.h"
#include "tools/support-cpp/certificates.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::HttpAnswer;
using ahu::testing::Process;
using ahu::testing::StatusGatewayTest;
using ahu::testing::TempDir;
using ahu::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "correct horse battery staple";

class WebConfigured : public StatusGatewayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates_.Made()) << certificates_.Log();
    fs::copy_file(certificates_.ServerCert(), dir_.path() / "cert.pem");
    fs::copy_file(certificates_.ServerKey(), dir_.path() / "key.pem");
    hash_ = ahu::testing::Bcrypt(kPassword, 10);
    ASSERT_FALSE(hash_.empty());
    std::ofstream(dir_.path() / "web.yml")
        << "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
        << "basic_auth_users:\n  " << kUser << ": " << hash_ << "\n";
    serverLines_ = "StatusWebConfig = \"web.yml\"\n";  // beside config.toml
    StatusGatewayTest::SetUp();
  }

  // A GET over TLS to "localhost" (the name of the certificate), which is 127.0.0.1, the
  // certificate verified against the CA that signed it.
  HttpAnswer Secure(const std::string& path, const std::string& user = "",
                    const std::string& password = "") const {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    const std::string port = std::to_string(statusPort_);
    const std::string url = "https://localhost:" + port + path;
    const std::string ca = certificates_.Ca();
    curl_slist* resolve = curl_slist_append(nullptr, ("localhost:" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ahu::testing::AppendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ahu::testing::AppendTo);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    const std::string credentials = user + ":" + password;
    if (!user.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    return answer;
  }

  const ahu::support::Certificates certificates_;
  std::string hash_;
};

TEST_F(WebConfigured, CurlOverTlsWithAndWithoutCredentials) {
  EXPECT_THAT(gw_->Stdout(), HasSubstr("status endpoint listening on 127.0.0.1:" +
                                       std::to_string(statusPort_) + " (TLS)"));
  // The probes: no credentials needed.
  EXPECT_EQ(Secure("/healthz").status, 200);
  EXPECT_EQ(Secure("/readyz").body, "ready\n");
  // Everything else asks for them.
  for (const char* path : {"/", "/metrics", "/terminals", "/terminals/AHU-0001"}) {
    const HttpAnswer none = Secure(path);
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_THAT(none.headers, HasSubstr("WWW-Authenticate: Basic realm=\"ahu-gateway\""));
    EXPECT_EQ(Secure(path, kUser, "wrong").status, 401) << path;
    EXPECT_EQ(Secure(path, "nobody", kPassword).status, 401) << path;
  }
  const HttpAnswer metrics = Secure("/metrics", kUser, kPassword);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.body, HasSubstr("\nahu_gateway_build_info{"));
  EXPECT_EQ(Secure("/terminals", kUser, kPassword).status, 200);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(Get("/healthz").status, 0);
  // Nothing of the secrets in the log.
  const std::string log = gw_->Stdout() + gw_->Stderr();
  EXPECT_THAT(log, Not(HasSubstr(kPassword)));
  EXPECT_THAT(log, Not(HasSubstr(hash_)));
  EXPECT_THAT(log, Not(HasSubstr(hash_.substr(7, 22))));  // its salt
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
}

// Debian's prometheus scraping over TLS with basic auth: the job with the password is up,
// the one with a wrong password down with the 401, and the gateway's series are stored.
TEST_F(WebConfigured, PrometheusScrapesOverTlsWithBasicAuth) {
  TempDir prom;
  const int port = ahu::testing::FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(statusPort_);
  auto job = [&](const char* name, const char* password) {
    return std::string("  - job_name: ") + name +
           "\n    scheme: https\n    tls_config:\n      ca_file: " + certificates_.Ca() +
           "\n      server_name: localhost\n    basic_auth:\n      username: " + kUser +
           "\n      password: \"" + password + "\"\n    static_configs:\n      - targets: [\"" +
           target + "\"]\n";
  };
  std::ofstream(prom.path() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
      << job("ahu", kPassword) << job("ahu-wrong", "not it");
  Process prometheus({"/usr/bin/prometheus",
                      "--config.file=" + (prom.path() / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (prom.path() / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/";
  nlohmann::json targets;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const HttpAnswer a = ahu::testing::HttpGet(api + "targets");
        if (a.status != 200) return false;
        targets = nlohmann::json::parse(a.body, nullptr, false);
        if (targets.is_discarded()) return false;
        int decided = 0;
        for (const auto& t : targets["data"]["activeTargets"]) {
          decided += t["health"] != "unknown" ? 1 : 0;
        }
        return decided == 2;
      },
      30s))
      << targets.dump() << prometheus.Stderr();
  for (const auto& t : targets["data"]["activeTargets"]) {
    const std::string job = t["labels"]["job"];
    if (job == "ahu") {
      EXPECT_EQ(t["health"], "up") << t.dump();
      EXPECT_EQ(t["lastError"], "") << t.dump();
    } else {
      EXPECT_EQ(t["health"], "down") << t.dump();
      EXPECT_THAT(t["lastError"].get<std::string>(), HasSubstr("401")) << t.dump();
    }
  }
  nlohmann::json result;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const HttpAnswer a =
            ahu::testing::HttpGet(api + "query?query=ahu_gateway_build_info%7Bjob%3D%22ahu%22%7D");
        result = nlohmann::json::parse(a.body, nullptr, false);
        return !result.is_discarded() && result["data"]["result"].size() == 1;
      },
      20s))
      << result.dump();
  EXPECT_EQ(result["data"]["result"][0]["value"][1], "1");
  EXPECT_EQ(result["data"]["result"][0]["metric"]["version"], "1.0.0");
  EXPECT_GT(ahu::testing::Sample(Secure("/metrics", kUser, kPassword).body,
                                 "ahu_gateway_status_unauthorized_total"),
            0);
}

// Debian's chromium, found on PATH.
std::string FindChromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/local/bin/chromium"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The page in headless Chromium over TLS, the credentials in the address: it draws the
// gateway's state, every request of its own answered.
TEST_F(WebConfigured, ThePageInChromiumWithCredentials) {
  const std::string chromium = FindChromium();
  ASSERT_FALSE(chromium.empty());
  // The certificate's public key, which Chromium is told to trust (and nothing else).
  Process spki({"/bin/sh", "-c",
                "openssl x509 -in '" + (dir_.path() / "cert.pem").string() +
                    "' -pubkey -noout | openssl pkey -pubin -outform der | "
                    "openssl dgst -sha256 -binary | base64"});
  ASSERT_EQ(spki.Wait(30s), 0);
  std::string hash = spki.Stdout();
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  TempDir profile, out;
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string(),
                                   "--ignore-certificate-errors-spki-list=" + hash,
                                   "--window-size=1280,900",
                                   "--virtual-time-budget=4000",
                                   "--dump-dom"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("https://prometheus:correct%20horse%20battery%20staple@127.0.0.1:" +
                 std::to_string(statusPort_) + "/");
  Process browser(argv, {.cwd = out.path()});
  ASSERT_EQ(browser.Wait(60s), 0) << browser.Stderr();
  const std::string dom = browser.Stdout();
  const std::string drawn = dom.substr(0, dom.find("<script>"));
  const std::string shown = drawn.substr(std::min(drawn.size(), drawn.find("<body>")));
  EXPECT_THAT(drawn, HasSubstr("<span id=\"state\" class=\"ok\">ready</span>")) << shown;
  EXPECT_THAT(drawn, HasSubstr("<div class=\"n\">up</div><div class=\"l\">MQTT session</div>"))
      << shown;
  EXPECT_THAT(drawn, HasSubstr("no units")) << shown;
}

}  // namespace
