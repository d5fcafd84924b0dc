/*
 * Plays either end of an MQTT connection by hand: RawPeer sends raw bytes and reads frames over
 * one socket, and BrokerDouble accepts such peers on loopback. Received bytes go through a frame
 * reader that keeps what is left over between calls. Timeouts work by a timer that cancels the
 * pending socket operation, so a RawPeer serves one Read or WaitClosed at a time. The free
 * functions build packets and take received ones apart.
 */
#include "tests/base/mqtt/raw_peer.h"

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace ahu::mqtt::test {
namespace {

using asio::ip::tcp;

// Needs at + 1 to be inside s. The casts to uint8_t stop bytes from 0x80 up being sign-extended
// where char is signed.
uint16_t U16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// A length-prefixed string at `at`; advances `at`.
std::optional<std::string> TakeString(std::string_view body, std::size_t& at) {
  if (body.size() < at + 2) return std::nullopt;
  const std::size_t n = U16(body, at);
  if (body.size() < at + 2 + n) return std::nullopt;
  std::string s(body.substr(at + 2, n));
  at += 2 + n;
  return s;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

}  // namespace

// The executor is taken from the member, because the parameter has already been moved from.
RawPeer::RawPeer(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

asio::awaitable<std::unique_ptr<RawPeer>> RawPeer::Connect(asio::any_io_executor ex,
                                                           uint16_t port) {
  tcp::socket socket(ex);
  asio::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto op = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  if (ec) co_return nullptr;
  co_return std::make_unique<RawPeer>(std::move(socket));
}

asio::awaitable<std::optional<RawFrame>> RawPeer::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    codec::Frame frame;
    // Bytes already received are tried first, since one socket read can bring several packets and
    // the next may be waiting here.
    const auto status = reader_.Next(frame);
    if (status == codec::DecodeStatus::Ready) {
      co_return RawFrame{frame.header, std::string(frame.body)};
    }
    if (status != codec::DecodeStatus::NeedMore || eof_) co_return std::nullopt;

    // The deadline cancels the read; the generation keeps a late expiry from cancelling
    // the read after this one.
    const uint64_t generation = ++*generation_;
    // The deadline is fixed once per call, so a packet arriving in small pieces does not extend
    // the timeout.
    timer_.expires_at(deadline);
    timer_.async_wait([this, gen = generation_, generation](const asio::error_code& ec) {
      if (ec || *gen != generation) return;
      timedOut_ = true;
      asio::error_code ignored;
      socket_.cancel(ignored);
    });
    asio::error_code ec;
    auto op = socket_.async_read_some(asio::buffer(buffer_),
                                      asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    // Cancelling cannot recall an expiry that is already queued with a success code; the raised
    // generation makes such a handler return without touching the socket.
    ++*generation_;
    timer_.cancel();
    if (ec) {
      // A read cancelled by the timeout leaves the connection usable for another Read, whereas
      // other errors mark it as ended for good.
      eof_ = ec != asio::error::operation_aborted;
      co_return std::nullopt;
    }
    reader_.Feed(std::string_view(buffer_.data(), n));
  }
}

asio::awaitable<bool> RawPeer::WaitClosed(std::chrono::milliseconds timeout) {
  // Raw bytes, not frames: what arrives may not be MQTT at all (a TLS handshake).
  const uint64_t generation = ++*generation_;
  timedOut_ = false;
  timer_.expires_after(timeout);
  timer_.async_wait([this, gen = generation_, generation](const asio::error_code& ec) {
    if (ec || *gen != generation) return;
    timedOut_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
  });
  // Data that arrives is thrown away; only the end of the connection or the timeout ends the loop,
  // and the result is true for the former.
  while (!eof_ && !timedOut_) {
    asio::error_code ec;
    auto op = socket_.async_read_some(asio::buffer(buffer_),
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec && ec != asio::error::operation_aborted) eof_ = true;
  }
  ++*generation_;
  timer_.cancel();
  co_return eof_;
}

asio::awaitable<bool> RawPeer::Send(std::string bytes) {
  asio::error_code ec;
  // bytes is a by-value parameter and so lives in the coroutine frame, which keeps the buffer
  // valid until the write completes.
  auto op = asio::async_write(socket_, asio::buffer(bytes),
                              asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  co_return !ec;
}

void RawPeer::Close() {
  // Errors are dropped, so closing a connection the other side has already ended is harmless.
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Port 0 lets the system choose, which is why port_ is read back from the bound acceptor.
BrokerDouble::BrokerDouble(asio::any_io_executor ex, uint16_t port)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
      timer_(ex),
      port_(acceptor_.local_endpoint().port()) {}

asio::awaitable<std::unique_ptr<RawPeer>> BrokerDouble::Accept(std::chrono::milliseconds timeout) {
  timer_.expires_after(timeout);
  // On expiry the pending accept is cancelled and completes with an error, which Accept turns into
  // a null peer.
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    asio::error_code ignored;
    acceptor_.cancel(ignored);
  });
  asio::error_code ec;
  tcp::socket socket(acceptor_.get_executor());
  auto op = acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  timer_.cancel();
  if (ec) co_return nullptr;
  co_return std::make_unique<RawPeer>(std::move(socket));
}

void BrokerDouble::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

uint16_t FreePort() {
  asio::io_context io;
  // The acceptor is closed on return, which releases the port for the broker that is to use it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::optional<ConnectInfo> ParseConnect(const RawFrame& frame) {
  if (frame.type() != codec::PacketType::Connect) return std::nullopt;
  const std::string_view body = frame.body;
  ConnectInfo info;
  std::size_t at = 0;
  // For the name "MQTT" this moves at from 0 to 6, so level is byte 6, flags byte 7, keep-alive
  // bytes 8 and 9, and the client id starts at 10.
  auto name = TakeString(body, at);
  if (!name || body.size() < at + 4) return std::nullopt;
  info.protocolName = *name;
  info.level = static_cast<uint8_t>(body[at]);
  info.flags = static_cast<uint8_t>(body[at + 1]);
  info.keepAlive = U16(body, at + 2);
  at += 4;
  auto id = TakeString(body, at);
  if (!id) return std::nullopt;
  info.clientId = *id;
  // Bit 0x80 announces a user name and 0x40 a password, in that order; a field that is announced
  // but cut short rejects the packet.
  if (info.flags & 0x80) {
    info.username = TakeString(body, at);
    if (!info.username) return std::nullopt;
  }
  if (info.flags & 0x40) {
    info.password = TakeString(body, at);
    if (!info.password) return std::nullopt;
  }
  // Bytes left over mean the packet does not have the expected layout.
  if (at != body.size()) return std::nullopt;
  return info;
}

std::string ConnackBytes(uint8_t returnCode) {
  return std::string{0x20, 0x02, 0x00, static_cast<char>(returnCode)};
}

std::string SubscribeBytes(uint16_t packetId, std::string_view filter, uint8_t qos) {
  std::string body;
  body.push_back(static_cast<char>(packetId >> 8));
  body.push_back(static_cast<char>(packetId & 0xFF));
  AppendString(body, filter);
  body.push_back(static_cast<char>(qos));
  // 0x82 is packet type 8 with the flag bits 0010 that MQTT demands for SUBSCRIBE. Id 1, filter
  // "s" and QoS 1 give 82 06 00 01 00 01 73 01.
  std::string out(1, static_cast<char>(0x82));
  codec::AppendRemainingLength(out, body.size());
  return out + body;
}

std::string PublishBytes(std::string_view topic, std::string_view payload, uint8_t qos,
                         uint16_t packetId) {
  std::string out;
  codec::AppendPublish(out, {.topic = topic, .payload = payload, .qos = qos, .packetId = packetId});
  return out;
}

std::string AckBytes(codec::PacketType type, uint16_t packetId) {
  std::string out;
  codec::AppendAck(out, type, packetId);
  return out;
}

uint16_t PacketIdOf(const RawFrame& frame) {
  if (frame.type() != codec::PacketType::Publish) return U16(frame.body, 0);
  // In PUBLISH the id follows the topic: for "s" it is at 2 + 1 = 3. The frame must have QoS above
  // 0, as QoS 0 carries no id.
  return U16(frame.body, 2 + U16(frame.body, 0));
}

std::pair<std::string, std::string> TopicAndPayload(const RawFrame& frame) {
  const std::size_t topicSize = U16(frame.body, 0);
  const std::size_t qos = (frame.flags() >> 1) & 3;
  // With topic "s" the payload starts at 3 for QoS 0 and at 5 otherwise, after the two-byte packet
  // id.
  const std::size_t payloadAt = 2 + topicSize + (qos > 0 ? 2 : 0);
  return {frame.body.substr(2, topicSize), frame.body.substr(payloadAt)};
}

}  // namespace ahu::mqtt::test
