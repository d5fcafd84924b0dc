#pragma once
// A real HTTP/1.1 server for tests: listens on 127.0.0.1 (an ephemeral port), records every
// request (method, target, headers, body) and answers with scripted responses. Each
// connection runs on a thread of its own; the destructor stops and joins them all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ahu::testing {

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // serial number of the connection it arrived on, from 1

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;                   // send the body gzip-encoded
  std::optional<std::string> raw;      // bytes sent verbatim instead of a built answer
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

Response Json(std::string body, int status = 200);
Response Redirect(int status, std::string location);

class Server {
 public:
  using Handler = std::function<Response(const Request&)>;
  struct Options {
    bool keepAlive = false;  // serve several requests per connection, no "Connection: close"
    bool tls = false;        // https with a freshly made self-signed certificate,
    std::string certFile{};  // or with this certificate (PEM) and key
    std::string keyFile{};
    // TLS versions above this one are not spoken (TLS1_1_VERSION: an old server); the
    // server then takes any security level. 0: whatever OpenSSL speaks.
    int maxTlsVersion = 0;
  };

  Server() : Server(Options{}) {}
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with Options::tls); another host name for the same
  // address ("localhost") when given.
  std::string Url(std::string_view host = "127.0.0.1") const;

  // Scripted answers, used in order; when none is left the handler answers (by default
  // 200 with an empty body).
  void Push(Response response);
  void SetHandler(Handler handler);
  std::vector<Request> Requests() const;

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  Response answerFor(const Request& request);
  void pause(std::chrono::milliseconds delay);

  Options options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  void* tlsContext_ = nullptr;  // SSL_CTX*

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::deque<Response> script_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses connections.
uint16_t ClosedPort();
// `data` as one gzip member.
std::string Gzip(std::string_view data);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ahu::testing
