/*
 * Carries an MQTT connection over plain TCP or over TLS on TCP, and builds the TLS context the
 * second one needs. Open resolves and connects through ConnectTcp, and for TLS then does the
 * handshake on that same socket; reads, whole writes and Close are one template over either
 * stream. Close may run while Open is suspended, so Open tests the shared closed_ flag after its
 * network waits and reports "connection closed" instead of the aborted operation's error. Failures
 * come back as text from Open, as an error code from reads and writes, and as an exception from
 * MakeTlsContext.
 */
#include "base/mqtt/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>

namespace ahu::mqtt {
namespace {

using asio::ip::tcp;

// Connects `socket` to the first of the host's addresses that answers. Each address is
// tried on its own so that a Close() from a deadline stops the whole walk, not only the
// address being tried.
asio::awaitable<std::string> ConnectTcp(tcp::resolver& resolver, tcp::socket& socket,
                                        const bool& closed, const std::string& host,
                                        uint16_t port) {
  asio::error_code ec;
  auto resolveOp = resolver.async_resolve(host, std::to_string(port),
                                          asio::redirect_error(asio::use_awaitable, ec));
  const tcp::resolver::results_type results = co_await std::move(resolveOp);
  // `closed` is a reference, so it shows a Close() made during the wait. It is tested before ec
  // because otherwise a cancelled resolve would be reported as a resolve failure.
  if (closed) co_return "connection closed";
  if (ec) co_return fmt::format("resolve {}: {}", host, ec.message());

  // This text survives only when the result list is empty. Each failed connect overwrites it, so
  // with two addresses, the first refused and the second unreachable, the caller reads about the
  // second.
  std::string error = fmt::format("no address for {}", host);
  for (const auto& entry : results) {
    if (closed) co_return "connection closed";
    asio::error_code ignored;
    // Drops what the previous attempt left behind. async_connect opens a closed socket with the
    // endpoint's own protocol, so an IPv4 address can follow an IPv6 one.
    socket.close(ignored);
    auto connectOp =
        socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connectOp);
    // Tested even when ec is clear: the connect may have succeeded just before Close() ran, and
    // the socket is then already shut.
    if (closed) co_return "connection closed";
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);  // packets are already coalesced
      socket.non_blocking(true, ignored);               // TryWrite never waits
      co_return std::string();
    }
    error = fmt::format("connect {}:{}: {}", host, port, ec.message());
  }
  co_return error;
}

// What the TCP and TLS transports share: reads, writes and Close on a stream over one
// TCP socket. They differ only in how Open sets the stream up.
template <class Stream>
class StreamTransport : public Transport {
 public:
  // The caller keeps the buffer and `ec` alive until the coroutine ends, since both are used after
  // the suspension. The end of the stream arrives in `ec` too, not as an exception.
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer,
                                        asio::error_code& ec) override {
    auto op = stream_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await std::move(op);
  }

  // async_write may take several partial writes to send the buffer, so no other write may start on
  // this stream until it finishes, or the bytes would interleave.
  asio::awaitable<void> Write(asio::const_buffer buffer, asio::error_code& ec) override {
    auto op = asio::async_write(stream_, buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }

  void Close() override {
    if (closed_) return;
    // Nothing sets the flag back, so a transport serves one connection and a new attempt needs a
    // new object.
    closed_ = true;
    resolver_.cancel();
    // No TLS close_notify: the MQTT DISCONNECT has already said goodbye, and a peer that
    // stopped reading must not hold us up.
    asio::error_code ignored;
    // The lowest layer is the TCP socket for both stream types, so TLS is bypassed here. Closing
    // it completes the pending reads, writes and connects with an error, which wakes their
    // coroutines.
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

 protected:
  template <class... StreamArgs>
  explicit StreamTransport(const asio::any_io_executor& ex, StreamArgs&... args)
      : resolver_(ex), stream_(ex, args...) {}

  tcp::resolver resolver_;
  Stream stream_;
  bool closed_ = false;
};

class TcpTransport final : public StreamTransport<tcp::socket> {
 public:
  explicit TcpTransport(const asio::any_io_executor& ex) : StreamTransport(ex) {}

  std::size_t TryWrite(asio::const_buffer buffer, asio::error_code& ec) override {
    const std::size_t n = stream_.write_some(buffer, ec);
    // A full send buffer is no failure: the caller gets 0 with a clear `ec`. A partial write, say
    // 1,000 of 4,000 bytes, returns 1,000 and leaves the rest to the caller.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec ? 0 : n;
  }

  asio::awaitable<std::string> Open(std::string host, uint16_t port) override {
    // ConnectTcp takes the host by reference. It refers to this coroutine's own parameter, which
    // lives until the await is over.
    auto op = ConnectTcp(resolver_, stream_, closed_, host, port);
    co_return co_await std::move(op);
  }
};

class TlsTransport final : public StreamTransport<asio::ssl::stream<tcp::socket>> {
 public:
  TlsTransport(const asio::any_io_executor& ex, asio::ssl::context& context)
      : StreamTransport(ex, context) {}

  // Records are written by the TLS stream's own operations only.
  std::size_t TryWrite(asio::const_buffer, asio::error_code& ec) override {
    // Zero bytes without an error means that the data has to go through Write.
    ec = {};
    return 0;
  }

  asio::awaitable<std::string> Open(std::string host, uint16_t port) override {
    auto connectOp = ConnectTcp(resolver_, stream_.next_layer(), closed_, host, port);
    std::string error = co_await std::move(connectOp);
    if (!error.empty()) co_return error;

    // The broker's certificate must name the host we asked for; SNI only for names.
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    asio::error_code ec;
    // Used only as a test: a literal IP address leaves `ec` clear and skips SNI, while a name sets
    // it. That error is no failure, and the handshake below overwrites it.
    asio::ip::make_address(host, ec);
    if (ec && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) {
      co_return fmt::format("TLS: cannot set server name {}", host);
    }
    auto handshakeOp = stream_.async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshakeOp);
    if (closed_) co_return "connection closed";
    if (ec) {
      // Why the broker's certificate was not taken, when that was it: expired, unknown CA.
      std::string text = fmt::format("TLS handshake with {}: {}", host, ec.message());
      // Stays X509_V_OK when the handshake failed for another reason, such as a reset connection,
      // and the text then gets no addition.
      const long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      co_return text;
    }
    co_return std::string();
  }
};

[[noreturn]] void ThrowLoad(const std::string& what, const std::string& file,
                            const asio::error_code& ec) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, file, ec.message()));
}

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(const asio::any_io_executor& ex) {
  return std::make_unique<TcpTransport>(ex);
}

// The context can serve several transports, because what depends on the host is set on the stream
// in Open.
std::unique_ptr<Transport> MakeTlsTransport(const asio::any_io_executor& ex,
                                            asio::ssl::context& context) {
  return std::make_unique<TlsTransport>(ex, context);
}

std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsFiles& files,
                                                   const std::string& caFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // tls_client negotiates the version; with these excluded, TLS 1.2 is the lowest left.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  asio::error_code ec;
  if (caFile.empty()) {
    context->set_default_verify_paths(ec);
    if (ec) throw std::runtime_error("load system trust store: " + ec.message());
  } else {
    context->load_verify_file(caFile, ec);
    if (ec) ThrowLoad("load CA file", caFile, ec);
  }
  context->set_verify_mode(asio::ssl::verify_peer);

  // True when exactly one of the two is given; both empty means no client certificate.
  if (files.certFile.empty() != files.keyFile.empty()) {
    throw std::runtime_error("client certificate and key must be given together");
  }
  if (!files.certFile.empty()) {
    context->use_certificate_chain_file(files.certFile, ec);
    if (ec) ThrowLoad("load client certificate", files.certFile, ec);
    // Loaded after the certificate, so that OpenSSL compares the two and a key that does not match
    // fails here, not at the handshake.
    context->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
    if (ec) ThrowLoad("load client key", files.keyFile, ec);
  }
  return context;
}

}  // namespace ahu::mqtt
