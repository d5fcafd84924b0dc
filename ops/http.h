#pragma once
// The little of HTTP/1.1 that the status endpoint speaks: a GET or HEAD request head in,
// one answer out, then the connection closes. Plain functions, no sockets.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ahu::ops {

struct Request {
  std::string method;         // "GET" or "HEAD"
  std::string path;           // the target without its query, as sent (not decoded)
  std::string query;          // after the "?", as sent; empty without one
  bool http11 = true;         // false for HTTP/1.0: no chunked answers
  bool acceptsGzip = false;   // Accept-Encoding allows gzip
  std::string authorization;  // the Authorization field's value, if any
};

// The end of a request head in `bytes` (just past the empty line), if it is there.
std::optional<size_t> HeadEnd(std::string_view bytes);

struct ParsedRequest {
  std::optional<Request> request;
  int status = 0;  // when there is no request: the status to refuse it with
};

// Reads a complete head: the request line, and of the header fields Accept-Encoding and
// Authorization (the others are checked for their form only).
ParsedRequest ParseRequestHead(std::string_view head);

// Whether an Accept-Encoding value allows gzip (by name, or by "*", with a q above 0).
bool AcceptsGzip(std::string_view acceptEncoding);

struct Header {
  std::string name;
  std::string value;
};

// "HTTP/1.1 200 OK\r\n", the headers, "Connection: close", the security headers every
// answer carries, and the empty line. With `contentLength` the body's length is given;
// without, an HTTP/1.1 body is chunked and an HTTP/1.0 body ends with the connection.
std::string ResponseHead(int status, const std::vector<Header>& headers,
                         std::optional<size_t> contentLength, bool http11);

// One chunk of a chunked body; an empty `data` gives the last chunk.
std::string Chunk(std::string_view data);

std::string_view ReasonPhrase(int status);

}  // namespace ahu::ops
