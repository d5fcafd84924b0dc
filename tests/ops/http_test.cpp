// The request heads the status endpoint accepts and refuses, and the answers it frames.
#include "ops/http.h"

#include <gtest/gtest.h>

namespace {

using ahu::ops::HeadEnd;
using ahu::ops::ParseRequestHead;

// Pins the parsing and framing behind the status endpoint with plain strings, so no socket is
// opened. HeadEnd finds where a request head stops, ParseRequestHead turns a head into either a
// request or an error status, AcceptsGzip judges a header value, and ResponseHead and Chunk build
// the bytes of an answer. In the request tables a refused row is checked for its status alone. The
// tests share no state, so their order does not matter.
TEST(Http, HeadEnd) {
  // The result is the offset just past the blank line: 14 bytes of request line, 2 of CRLF, 7 of
  // Host, then 2 and 2 more make 27. Bytes after that do not change it.
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 27u);
  EXPECT_EQ(HeadEnd("GET / HTTP/1.0\n\n"), 16u);
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r\nextra"), 27u);
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  // A lone CR after a finished line is not yet a blank line, so the head stays unfinished until
  // the LF comes.
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\n\r"), std::nullopt);
  EXPECT_EQ(HeadEnd(""), std::nullopt);
}

TEST(Http, RequestLines) {
  struct Case {
    const char* head;
    int status;  // 0: accepted
    const char* method;
    const char* path;
    bool http11;
    const char* query = "";
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET", "/metrics", true},
      {"HEAD / HTTP/1.0\r\n\r\n", 0, "HEAD", "/", false},
      {"GET /terminals?x=1#f HTTP/1.1\r\n\r\n", 0, "GET", "/terminals", true, "x=1"},
      {"GET /readyz?exclude=mqtt HTTP/1.0\r\n\r\n", 0, "GET", "/readyz", false, "exclude=mqtt"},
      {"GET /#sort=id HTTP/1.1\n\n", 0, "GET", "/", true},
      {"GET /a#b?c HTTP/1.1\n\n", 0, "GET", "/a", true},
      {"GET /a? HTTP/1.1\n\n", 0, "GET", "/a", true},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405, "", "", true},
      {"DELETE / HTTP/1.1\r\n\r\n", 405, "", "", true},
      {"GET /metrics HTTP/2.0\r\n\r\n", 505, "", "", true},
      {"GET /metrics FTP/1.0\r\n\r\n", 400, "", "", true},
      {"GET metrics HTTP/1.1\r\n\r\n", 400, "", "", true},
      {"GET http://host/metrics HTTP/1.1\r\n\r\n", 400, "", "", true},
      {"GET  / HTTP/1.1\r\n\r\n", 400, "", "", true},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400, "", "", true},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400, "", "", true},
      {"G(T / HTTP/1.1\r\n\r\n", 400, "", "", true},
      {"\r\n\r\n", 400, "", "", true},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseRequestHead(c.head);
    SCOPED_TRACE(c.head);
    // The method, path and http11 columns of a refused row are fillers, so the loop must move on
    // before comparing them.
    if (c.status != 0) {
      EXPECT_FALSE(parsed.request);
      EXPECT_EQ(parsed.status, c.status);
      continue;
    }
    ASSERT_TRUE(parsed.request);
    EXPECT_EQ(parsed.request->method, c.method);
    EXPECT_EQ(parsed.request->path, c.path);
    EXPECT_EQ(parsed.request->http11, c.http11);
    // A question mark after the # belongs to the fragment: "/a#b?c" gives path "/a" and no query,
    // while "/terminals?x=1#f" gives "x=1".
    EXPECT_EQ(parsed.request->query, c.query);
  }
}

TEST(Http, Answers) {
  EXPECT_EQ(ahu::ops::ResponseHead(200, {{"Content-Type", "text/plain"}}, 3, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n");
  // Without a length the last argument decides the framing: true gives chunks, false leaves both
  // framing fields out.
  EXPECT_EQ(ahu::ops::ResponseHead(503, {}, std::nullopt, true),
            "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n");
  // HTTP/1.0 knows no chunks: the body ends with the connection.
  EXPECT_EQ(ahu::ops::ResponseHead(200, {}, std::nullopt, false),
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n");
  // The size line is hexadecimal: 26 bytes are announced as 1a.
  EXPECT_EQ(ahu::ops::Chunk(std::string(26, 'a')), "1a\r\n" + std::string(26, 'a') + "\r\n");
  // An empty chunk is the end marker of a chunked body, so sending one midway would end the answer
  // early.
  EXPECT_EQ(ahu::ops::Chunk({}), "0\r\n\r\n");
}

}  // namespace

namespace {

TEST(Http, TheFieldsThatMatter) {
  struct Case {
    const char* head;
    int status;
    const char* query;
    bool gzip;
    const char* authorization;
  };
  const Case cases[] = {
      {"GET /terminals?state=offline&id=a%20b HTTP/1.1\r\nHost: x\r\n\r\n", 0,
       "state=offline&id=a%20b", false, ""},
      {"GET /t?x#frag HTTP/1.1\r\n\r\n", 0, "x", false, ""},
      {"GET / HTTP/1.1\r\naccept-encoding: br, gzip\r\n\r\n", 0, "", true, ""},
      {"GET / HTTP/1.1\r\nAccept-Encoding:gzip;q=0\r\n\r\n", 0, "", false, ""},
      {"GET / HTTP/1.1\r\nAccept-Encoding: deflate\r\nAccept-Encoding: gzip\r\n\r\n", 0, "", true,
       ""},
      {"GET / HTTP/1.1\r\nAuthorization:  Basic YTpi  \r\n\r\n", 0, "", false, "Basic YTpi"},
      {"GET / HTTP/1.1\r\nAuthorization: Basic a\r\nauthorization: Basic b\r\n\r\n", 400, "", false,
       ""},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", 400, "", false, ""},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400, "", false, ""},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400, "", false, ""},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const auto parsed = ParseRequestHead(c.head);
    if (c.status != 0) {
      EXPECT_FALSE(parsed.request);
      EXPECT_EQ(parsed.status, c.status);
      continue;
    }
    ASSERT_TRUE(parsed.request);
    // The query stays percent-encoded: a%20b comes back as it was sent.
    EXPECT_EQ(parsed.request->query, c.query);
    // Repeated Accept-Encoding fields count together: deflate in one and gzip in the next still
    // gives true.
    EXPECT_EQ(parsed.request->acceptsGzip, c.gzip);
    // Blanks around the value are dropped, but a second Authorization field refuses the whole
    // request instead of one value winning.
    EXPECT_EQ(parsed.request->authorization, c.authorization);
  }
}

TEST(Http, AcceptsGzip) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},         {"GZIP", true},          {"x-gzip", true},       {"gzip;q=0.5", true},
      {"gzip; q=0", false},   {"gzip;q=0.000", false}, {"gzip;q=0.001", true}, {"*", true},
      {"*;q=0", false},       {"*, gzip;q=0", false},  // named decides over the wildcard
      {"gzip;q=0, *", false}, {"identity", false},     {"br, deflate", false}, {"", false},
  };
  // A weight of 0.001 still accepts while 0.000 refuses, so the weight is not simply cut to a
  // whole number.
  for (const auto& [value, gzip] : cases) EXPECT_EQ(ahu::ops::AcceptsGzip(value), gzip) << value;
}

}  // namespace
