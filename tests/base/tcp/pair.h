#pragma once
// A connected loopback pair: a plain socket for the peer and our Connection.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "base/tcp/connection.h"

namespace ahu::testing {

struct Pair {
  asio::ip::tcp::socket peer;
  tcp::Connection conn;
};

inline Pair MakePair(asio::io_context& io, const std::string& host = "127.0.0.1") {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(host), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  return {std::move(peer), ahu::tcp::Connection(std::move(accepted))};
}

// True when the IPv6 loopback can be bound here.
inline bool HaveIPv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

}  // namespace ahu::testing
