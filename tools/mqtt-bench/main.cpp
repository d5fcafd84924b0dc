// mqtt-bench: how fast QoS 1 publications go out and come back acknowledged, and how many
// heap allocations one Publish call makes. A loopback sink acknowledges every PUBLISH.
//
//   mqtt-bench [messages] [payload bytes]     (defaults: 200000, 600)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/mqtt/client.h"
#include "base/mqtt/codec.h"
#include "tools/alloc-count/alloc_count.h"

namespace {

using asio::ip::tcp;
namespace codec = ahu::mqtt::codec;

// Accepts one client, accepts its CONNECT and acknowledges every PUBLISH it sends.
asio::awaitable<void> Sink(tcp::acceptor& acceptor, uint64_t& acked) {
  asio::error_code ec;
  tcp::socket socket(acceptor.get_executor());
  // Errors land in `ec` instead of being thrown, so a failed accept, read or write ends the
  // coroutine quietly.
  auto acceptOp = acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(acceptOp);
  if (ec) co_return;
  codec::FrameReader reader(codec::kMaxRemainingLength);
  std::string buffer(64 * 1024, '\0');
  std::string out;
  for (;;) {
    auto readOp =
        socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(readOp);
    if (ec) co_return;
    reader.Feed(std::string_view(buffer.data(), n));
    codec::Frame frame;
    // Gathers the replies to all frames completed by one read, so that they leave in a single
    // write.
    out.clear();
    while (reader.Next(frame) == codec::DecodeStatus::Ready) {
      // CONNACK: type 0x20, 2 bytes to follow, no session present, return code 0 for accepted. The
      // length 4 is given because the literal contains zero bytes, at which a plain conversion to
      // a string would stop.
      if (frame.type() == codec::PacketType::Connect) out += std::string("\x20\x02\x00\x00", 4);
      if (frame.type() == codec::PacketType::Publish) {
        // A PUBLISH body starts with the topic's length, high byte first, then the topic, then the
        // packet identifier, which is there only above QoS 0. For the topic "s" the length is 1
        // and the identifier sits in bytes 3 and 4.
        const std::size_t topic =
            static_cast<uint8_t>(frame.body[0]) << 8 | static_cast<uint8_t>(frame.body[1]);
        const auto hi = static_cast<uint8_t>(frame.body[2 + topic]);
        const auto lo = static_cast<uint8_t>(frame.body[3 + topic]);
        codec::AppendAck(out, codec::PacketType::Puback, static_cast<uint16_t>(hi << 8 | lo));
        ++acked;
      }
    }
    if (out.empty()) continue;
    auto writeOp =
        asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(writeOp);
    if (ec) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  const std::size_t payloadSize = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 600;

  asio::io_context io;
  // Port 0 lets the system choose; the client's options take the chosen port from local_endpoint.
  // The acceptor listens from here on, so the client may connect before Sink has run.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint64_t acked = 0;
  asio::co_spawn(io, Sink(acceptor, acked), asio::detached);

  ahu::mqtt::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = acceptor.local_endpoint().port();
  options.clientId = "bench";
  bool up = false;
  options.onConnect = [&up] { up = true; };
  auto client = ahu::mqtt::Client::Create(io, options);
  client->Start();
  while (!up) io.run_one();

  const std::string payload(payloadSize, 'p');
  // Publish in rounds of 1000, letting the io_context run in between as the gateway's
  // sessions would; allocations are counted inside Publish only.
  const uint64_t allocationsBefore = alloccount::CallCount().calls;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < messages;) {
    for (int i = 0; i < 1000 && sent < messages; ++i, ++sent) {
      // Ends with each iteration, which keeps the allocations of io.poll() out of the count.
      alloccount::ScopedCount counted(alloccount::Scope::Call);
      client->Publish("s", 1, false, payload);
    }
    // Runs the handlers that are ready and returns without waiting. Publications can thus get
    // ahead of their acknowledgements; the loop below waits for the rest.
    io.poll();
  }
  while (acked < messages) io.run_one();
  // Covers the publishing and the wait until the sink has counted the last message.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("messages: %llu of %zu payload bytes, all acknowledged\n",
              static_cast<unsigned long long>(messages), payloadSize);
  std::printf("time: %.3f s, %.0f publications/s, %.2f us each\n", seconds, messages / seconds,
              seconds * 1e6 / messages);
  std::printf("allocations inside Publish: %.2f per call\n",
              static_cast<double>(alloccount::CallCount().calls - allocationsBefore) / messages);

  bool done = false;
  // The completion handler drops any exception, so a disconnect that fails still ends the loop
  // below.
  asio::co_spawn(io, client->Disconnect(), [&done](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
  return 0;
}
