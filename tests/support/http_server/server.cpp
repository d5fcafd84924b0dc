/*
 * Answers HTTP/1.1 requests on a loopback port, plain or over TLS, with responses a test has
 * queued or a handler makes, and records each request. One thread accepts, and every connection
 * gets a thread that reads a request, records it, picks the answer, waits out its delay and writes
 * it. mutex_ guards the queue, the handler, the recorded requests, the open descriptors and the
 * stop flag. Shutdown raises the flag, wakes the blocked threads through their sockets and joins
 * them before anything is released.
 */
#include "tests/support/http_server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ahu::testing {
namespace {

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has. tolower is defined only for unsigned char values and EOF, hence the casts.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

SSL_CTX* makeTlsContext(const Server::Options& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (options.maxTlsVersion != 0) {
    // At higher security levels OpenSSL can refuse TLS 1.0 and 1.1 even when the version bounds
    // below admit them.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, options.maxTlsVersion);
  }
  if (!options.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load " + options.certFile);
    }
    return ctx;
  }
  // Without a certificate file the server makes its own: subject and issuer are the same name, it
  // is signed with its own key, and it is valid for an hour from now. A client that verifies
  // certificates will reject it unless it is told to accept it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from 0, so 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and the key, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // The handshake runs here, on the connection's own thread, so a slow client does not hold up
  // accept. If it fails, ok() is false and serve reads no request.
  Conn(int fd, SSL_CTX* tls) : fd_(fd) {
    if (!tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) ok_ = false;
  }
  // Only the TLS state is freed; the descriptor stays open, and serve closes it.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  bool ok() const { return ok_; }

  long read(char* buf, size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  // Repeats until partial writes add up to the whole, and gives up quietly once the client is
  // gone. MSG_NOSIGNAL covers plain sockets; SSL_write has no such flag and relies on SIGPIPE
  // being ignored by the Server constructor.
  void writeAll(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// Reads one request; false at end of stream or on a malformed head.
bool readRequest(Conn& conn, std::string& buffer, Request& out) {
  char chunk[16384];
  size_t headEnd;
  // `buffer` outlives the call and may already hold the next request, read along with the previous
  // one, so it is searched before anything is read.
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const long n = conn.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // These views point into `buffer`; everything needed from them has to be copied before the erase
  // below.
  std::string_view head(buffer.data(), headEnd);
  const auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a". A line with a single space has both positions equal and is refused.
  const auto s1 = line.find(' ');
  const auto s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  out.method = line.substr(0, s1);
  out.target = line.substr(s1 + 1, s2 - s1 - 1);
  out.version = line.substr(s2 + 1);
  size_t contentLength = 0;
  // `pos` stands on the line break before the next header field, and is npos when the request line
  // is the whole head.
  for (size_t pos = lineEnd; pos != std::string_view::npos && pos < head.size();) {
    const size_t start = pos + 2;
    const size_t next = head.find("\r\n", start);
    std::string_view h =
        head.substr(start, next == std::string_view::npos ? head.npos : next - start);
    const auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string name(trim(h.substr(0, colon)));
      std::string value(trim(h.substr(colon + 1)));
      if (equalFold(name, "Content-Length")) contentLength = std::stoul(value);
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = next;
  }
  // The 4 is the length of the blank-line separator; what remains starts with the body.
  buffer.erase(0, headEnd + 4);
  // Only Content-Length tells the body's size. A request without it gets an empty body.
  while (buffer.size() < contentLength) {
    const long n = conn.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  out.body = buffer.substr(0, contentLength);
  buffer.erase(0, contentLength);
  return true;
}

std::string render(const Response& r, bool keepAlive) {
  // A raw answer goes out byte for byte: status, headers, gzip and the keep-alive setting have no
  // effect on it.
  if (r.raw) return *r.raw;
  std::string body = r.gzip ? Gzip(r.body) : r.body;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : r.headers) {
    hasLength = hasLength || equalFold(name, "Content-Length");
    out += name + ": " + value + "\r\n";
  }
  if (r.gzip) out += "Content-Encoding: gzip\r\n";
  // Added only when the response brings no Content-Length of its own, and counted after
  // compression, since that is what is sent.
  if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  return out + "\r\n" + body;
}

}  // namespace

// The name is compared without regard to case, and the first of several equal fields wins.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return std::nullopt;
}

Response Json(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

Response Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

Server::Server(Options options) : options_(options) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test binary
  if (options_.tls) tlsContext_ = makeTlsContext(options_);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a thread in pause cannot check the flag and then miss the
    // notification.
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
  // The acceptor goes first: it alone adds to connections_, which can then be walked without the
  // lock. Holding the lock while joining would deadlock, as serve takes it before it ends.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  if (tlsContext_) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string Server::Url(std::string_view host) const {
  return std::string(options_.tls ? "https" : "http") + "://" + std::string(host) + ":" +
         std::to_string(port_);
}

// Queued responses are used up in order, one per request, whichever connection asks.
void Server::Push(Response response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

void Server::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy, as connection threads may be adding to the list.
std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Server::acceptLoop() {
  for (int serial = 1;; ++serial) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // The flag is checked and the descriptor registered under one lock. A connection is therefore
    // either in openFds_ when the destructor shuts them down, or closed here.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (stopping_) return;
      continue;
    }
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd, serial] { serve(fd, serial); });
  }
}

void Server::serve(int fd, int connection) {
  {
    // The inner block ends the Conn, and with it the TLS state, before the descriptor is closed.
    Conn conn(fd, static_cast<SSL_CTX*>(tlsContext_));
    std::string buffer;
    Request request;
    while (conn.ok() && readRequest(conn, buffer, request)) {
      request.connection = connection;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is sent, so a client that has its answer will find its
        // request in Requests().
        requests_.push_back(request);
      }
      const Response response = answerFor(request);
      pause(response.delay);
      conn.writeAll(render(response, options_.keepAlive));
      if (!options_.keepAlive) break;
      // readRequest appends header fields, so without a fresh object those of the previous request
      // would remain.
      request = Request{};
    }
  }
  std::lock_guard lock(mutex_);
  // Removed before the close and under the lock. Otherwise the destructor could shut down a number
  // that the kernel has already given to another socket.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

Response Server::answerFor(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      Response r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    // Copied so that the handler runs without the lock: it may call Push or Requests itself, and
    // may run on several connections at once.
    handler = handler_;
  }
  // With nothing queued and no handler set, a default Response goes out.
  return handler ? handler(request) : Response{};
}

void Server::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // Waiting on the condition, not sleeping, lets the destructor cut a long delay short.
  stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: connections to it are refused
  return ntohs(addr.sin_port);
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place of
  // its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The output has room for deflateBound's worst case, so a single call with Z_FINISH completes
  // the stream.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty and is removed again at the end, whereas one set to an
  // empty string is restored as such. Scopes for the same name must end in reverse order to bring
  // back the first value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace ahu::testing
