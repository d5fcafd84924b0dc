#pragma once
// The byte stream under an MQTT connection: plain TCP or TLS over TCP. Internal to the
// client; Close() is how deadlines and Disconnect end whatever is under way.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mqtt/client.h"

namespace asio::ssl {
class context;
}

namespace ahu::mqtt {

class Transport {
 public:
  virtual ~Transport() = default;

  // Resolves `host`, connects to its addresses in turn and, for TLS, does the handshake.
  // Returns the empty string on success, else the error text.
  virtual asio::awaitable<std::string> Open(std::string host, uint16_t port) = 0;
  virtual asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer,
                                                asio::error_code& ec) = 0;
  // Writes the whole buffer.
  virtual asio::awaitable<void> Write(asio::const_buffer buffer, asio::error_code& ec) = 0;
  // Writes what the connection takes at once, without waiting; returns how much that was
  // (0 when it must wait, or when the stream cannot write that way).
  virtual std::size_t TryWrite(asio::const_buffer buffer, asio::error_code& ec) = 0;
  // Ends every operation under way and the connection; later calls do nothing.
  virtual void Close() = 0;
};

std::unique_ptr<Transport> MakeTcpTransport(const asio::any_io_executor& ex);
std::unique_ptr<Transport> MakeTlsTransport(const asio::any_io_executor& ex,
                                            asio::ssl::context& context);

// A TLS client context that verifies the broker against the system trust store, or
// against `caFile` alone when it is given, and presents the client certificate, when
// given. Throws std::runtime_error carrying the loader's text when a file cannot be used.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsFiles& files,
                                                   const std::string& caFile);

}  // namespace ahu::mqtt
