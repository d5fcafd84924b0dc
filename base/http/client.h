#pragma once
// A small synchronous HTTP/1.1 client for JSON POSTs to the platform's API.
//
// Every request opens its own connection and closes it afterwards, ignores proxy settings
// of the environment, sends no cookies and no credentials, asks for gzip and decodes it.
// https peers are verified against the system's trusted certificates and the host name,
// over TLS 1.2 or newer. Redirects are followed by hand (at most kMaxRedirects in a row):
// 301, 302 and 303 with a GET without body, 307 and 308 with the same POST and body;
// every other status is the answer. A redirect from https to plain http is refused: the
// body carries the product key or the device secret, and the answer the token, which an
// exchange begun over TLS must not hand to the network in the clear. Safe to call from
// several threads at once; it blocks the calling thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ahu::http {

struct Result {
  long status = 0;    // HTTP status of the answer; 0 when none arrived
  std::string body;   // decoded body; empty when reading it failed
  std::string error;  // empty when an answer arrived
  bool sent = false;  // whether a request went out to a server at all
};

class Client {
 public:
  static constexpr std::string_view kUserAgent = "ahu-gateway/1.0.0";
  static constexpr int kMaxRedirects = 10;
  static constexpr std::size_t kDefaultMaxBody = 16u << 20;

  // `timeout` bounds the whole exchange, redirects included. A body larger than
  // `maxBody` (after decoding) counts as a body that could not be read. `caFile`, a CA
  // bundle (PEM), takes the place of the system's trusted certificates (tests; empty: the
  // system's).
  explicit Client(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  std::size_t maxBody = kDefaultMaxBody, std::string caFile = {});

  // POSTs `body` as application/json to `url` (which must carry an http or https scheme).
  Result Post(const std::string& url, const std::string& body) const;

 private:
  std::chrono::milliseconds timeout_;
  std::size_t maxBody_;
  std::string caFile_;
};

}  // namespace ahu::http
