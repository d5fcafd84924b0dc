#include "base/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server/server.h"

namespace ahu::http {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testing::Redirect;
using testing::Response;
using testing::Server;

// The gateway's name and release, as the platform's logs show them.
const std::string kUserAgentText = "ahu-gateway/" AHU_PROJECT_VERSION;

TEST(HttpClient, PostsTheBodyWithTheDefaultHeaders) {
  Server server;
  server.Push(Json(R"({"ok":1})"));
  const std::string body = R"({"product_key":"pk"})";
  const Result r = Client().Post(server.Url() + "/v1/x", body);

  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":1})");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/x");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(q.Header("Connection"), "close");
  EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q.Header("User-Agent"), kUserAgentText);
  EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  for (const char* absent : {"Cookie", "Authorization", "Expect", "Accept", "Proxy-Connection"})
    EXPECT_EQ(q.Header(absent), std::nullopt) << absent;
}

TEST(HttpClient, EveryStatusThatIsNoFollowedRedirectIsTheAnswer) {
  struct Case {
    int status;
    const char* location;  // a Location header that must not be followed
  };
  for (const Case c : {Case{500, nullptr}, Case{404, nullptr}, Case{204, nullptr},
                       Case{300, "/elsewhere"}, Case{304, "/elsewhere"}, Case{302, nullptr}}) {
    Server server;
    Response answer = Json(c.status == 204 || c.status == 304 ? "" : "{}", c.status);
    if (c.location) answer.headers.emplace_back("Location", c.location);
    server.Push(answer);
    const Result r = Client().Post(server.Url() + "/a", "{}");
    EXPECT_EQ(r.error, "") << c.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(server.Requests().size(), 1u) << c.status;
  }
}

TEST(HttpClient, EveryRequestOpensItsOwnConnection) {
  Server server(Server::Options{.keepAlive = true});
  Client client;
  EXPECT_EQ(client.Post(server.Url() + "/1", "{}").status, 200);
  EXPECT_EQ(client.Post(server.Url() + "/2", "{}").status, 200);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST(HttpClient, RedirectsChangeOrKeepTheMethodByStatus) {
  struct Case {
    int status;
    bool keepsPost;
  };
  const std::string body = R"({"device_id":1})";
  for (const Case c :
       {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, true}, Case{308, true}}) {
    Server server;
    server.Push(Redirect(c.status, "/final?x=1"));
    server.Push(Json("done"));
    const Result r = Client().Post(server.Url() + "/start", body);
    EXPECT_EQ(r.error, "") << c.status;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    const auto q = server.Requests();
    ASSERT_EQ(q.size(), 2u) << c.status;
    EXPECT_EQ(q[1].target, "/final?x=1");
    if (c.keepsPost) {
      EXPECT_EQ(q[1].method, "POST") << c.status;
      EXPECT_EQ(q[1].body, body);
      EXPECT_EQ(q[1].Header("Content-Length"), std::to_string(body.size()));
    } else {
      EXPECT_EQ(q[1].method, "GET") << c.status;
      EXPECT_EQ(q[1].body, "");
      EXPECT_EQ(q[1].Header("Content-Length"), std::nullopt);
    }
    EXPECT_EQ(q[1].Header("User-Agent"), kUserAgentText);
    EXPECT_EQ(q[1].Header("Connection"), "close");
  }
}

TEST(HttpClient, AGetAfterA303StaysAGetThroughA307) {
  Server server;
  server.Push(Redirect(303, "/b"));
  server.Push(Redirect(307, "/c"));
  server.Push(Json("{}"));
  EXPECT_EQ(Client().Post(server.Url() + "/a", "{}").status, 200);
  const auto q = server.Requests();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].method, "POST");
  EXPECT_EQ(q[1].method, "GET");
  EXPECT_EQ(q[2].method, "GET");
}

TEST(HttpClient, FollowsAnAbsoluteRedirectToAnotherServer) {
  Server first;
  Server second;
  first.Push(Redirect(308, second.Url() + "/there"));
  second.Push(Json("second"));
  const Result r = Client().Post(first.Url() + "/here", "{}");
  EXPECT_EQ(r.body, "second");
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(second.Requests()[0].body, "{}");
}

// Answers /hop/N with a redirect to /hop/N+1 until N reaches `redirects`.
void serveHops(Server& server, int redirects) {
  server.SetHandler([redirects](const testing::Request& q) {
    const int n = std::stoi(q.target.substr(5));
    return n < redirects ? Redirect(302, "/hop/" + std::to_string(n + 1)) : Json("end");
  });
}

TEST(HttpClient, FollowsTenRedirectsInARow) {
  Server server;
  serveHops(server, Client::kMaxRedirects);
  const Result r = Client().Post(server.Url() + "/hop/0", "{}");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "end");
  EXPECT_EQ(server.Requests().size(), 11u);
}

TEST(HttpClient, TheEleventhRedirectInARowFails) {
  Server server;
  serveHops(server, Client::kMaxRedirects + 1);
  const Result r = Client().Post(server.Url() + "/hop/0", "{}");
  EXPECT_THAT(r.error, HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(server.Requests().size(), 11u);
}

TEST(HttpClient, RedirectsLeaveHttpAndHttpsNever) {
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Server server;
    server.Push(Redirect(307, target));
    const Result r = Client().Post(server.Url() + "/a", "{}");
    EXPECT_NE(r.error, "") << target;
    EXPECT_EQ(r.status, 0) << target;
  }
}

TEST(HttpClient, DecodesAGzipBody) {
  Server server;
  Response answer = Json(R"({"code":0,"message":"compressed"})");
  answer.gzip = true;
  server.Push(answer);
  const Result r = Client().Post(server.Url() + "/z", "{}");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, R"({"code":0,"message":"compressed"})");
}

TEST(HttpClient, ABodyThatCannotBeReadCountsAsEmpty) {
  struct Case {
    const char* name;
    Response answer;
  };
  Response badGzip = Json("this is not gzip");
  badGzip.headers.emplace_back("Content-Encoding", "gzip");
  Response truncated;
  truncated.raw = "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"code\":0}";
  Response tooLarge = Json(std::string(2000, 'x'));
  for (const Case& c :
       {Case{"bad gzip", badGzip}, Case{"truncated", truncated}, Case{"too large", tooLarge}}) {
    Server server;
    server.Push(c.answer);
    const Result r = Client(std::chrono::seconds(5), 1000).Post(server.Url() + "/a", "{}");
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.status, c.answer.raw ? 201 : 200) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
  }
}

TEST(HttpClient, AClosedPortFailsBeforeAnythingIsSent) {
  const Result r =
      Client().Post("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x", "{}");
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.sent);
}

TEST(HttpClient, IgnoresProxySettingsOfTheEnvironment) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.push_back(std::make_unique<testing::ScopedEnv>(name, dead));
  for (const char* name : {"no_proxy", "NO_PROXY"})
    env.push_back(std::make_unique<testing::ScopedEnv>(name, ""));
  Server server;
  server.Push(Json("direct"));
  const Result r = Client().Post(server.Url() + "/p", "{}");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "direct");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/p");  // not an absolute proxy-form target
}

TEST(HttpClient, SendsThePathVerbatim) {
  for (const char* path : {"//v1/devices/registration", "/a/./b/../c", "/v1?q=1&r=%41"}) {
    Server server;
    EXPECT_EQ(Client().Post(server.Url() + path, "{}").error, "");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, path);
  }
}

TEST(HttpClient, AnAddressWithoutHttpSchemeFailsBeforeSending) {
  Server server;
  const std::string port = std::to_string(server.Port());
  for (const std::string& url :
       {"127.0.0.1:" + port + "/x", "localhost:" + port + "/x", "//127.0.0.1:" + port + "/x",
        "ftp://127.0.0.1:" + port + "/x", std::string()}) {
    const Result r = Client().Post(url, "{}");
    EXPECT_NE(r.error, "") << url;
    EXPECT_FALSE(r.sent) << url;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, NeverSendsCredentialsFromTheAddress) {
  Server server;
  const std::string url = "http://user:pass@127.0.0.1:" + std::to_string(server.Port()) + "/a";
  EXPECT_EQ(Client().Post(url, "{}").error, "");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), std::nullopt);
}

TEST(HttpClient, TheTimeLimitEndsASlowExchange) {
  Server server;
  Response slow = Json("{}");
  slow.delay = std::chrono::seconds(5);
  server.Push(slow);
  const Result r = Client(std::chrono::milliseconds(150)).Post(server.Url() + "/slow", "{}");
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.sent);
}

TEST(HttpClient, RejectsAnUntrustedCertificate) {
  Server server(Server::Options{.tls = true});
  const Result r = Client().Post(server.Url() + "/secure", "{}");
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.sent);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, SendsALargeBodyWithoutWaitingForContinue) {
  Server server;
  const std::string body(2 << 20, 'b');
  EXPECT_EQ(Client().Post(server.Url() + "/big", body).error, "");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body.size(), body.size());
  EXPECT_EQ(server.Requests()[0].Header("Expect"), std::nullopt);
}

TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  Server server;
  server.SetHandler([](const testing::Request& q) { return Json(q.body); });
  const Client client;
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back(
        [&, i] { bodies[i] = client.Post(server.Url() + "/t", std::to_string(i)).body; });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
}  // namespace ahu::http
