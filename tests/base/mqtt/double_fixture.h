#pragma once
// A client under test against the scripted broker double, both on one io_context.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mqtt/client.h"
#include "tests/base/mqtt/client_fixture.h"
#include "tests/base/mqtt/harness.h"
#include "tests/base/mqtt/raw_peer.h"

namespace ahu::mqtt::test {

// The next frame that is not a PINGREQ; pings on the way are answered and counted.
inline asio::awaitable<std::optional<RawFrame>> NextFrame(RawPeer& peer, int* pings = nullptr,
                                                          std::chrono::milliseconds timeout = 3s) {
  for (;;) {
    auto readOp = peer.Read(timeout);
    std::optional<RawFrame> frame = co_await std::move(readOp);
    if (!frame || frame->type() != codec::PacketType::Pingreq) co_return frame;
    if (pings) ++*pings;
    const std::string pong("\xD0\x00", 2);
    auto sendOp = peer.Send(pong);
    co_await std::move(sendOp);
  }
}

class ClientWithDouble : public ClientTest {
 protected:
  void StartClient(const std::function<void(ClientOptions&)>& tweak = {}, uint16_t port = 0) {
    StartClientOn(port ? port : broker.Port(), tweak);
  }

  // Accepts the client's next connection and reads its CONNECT into `connects`.
  asio::awaitable<std::unique_ptr<RawPeer>> AcceptConnect(std::chrono::milliseconds timeout = 3s) {
    auto acceptOp = broker.Accept(timeout);
    std::unique_ptr<RawPeer> peer = co_await std::move(acceptOp);
    if (!peer) co_return nullptr;
    auto readOp = peer->Read();
    const std::optional<RawFrame> frame = co_await std::move(readOp);
    const auto info = frame ? ParseConnect(*frame) : std::nullopt;
    if (!info) {
      ADD_FAILURE() << "expected a CONNECT";
      co_return nullptr;
    }
    connects.push_back(*info);
    credentialsAtConnect.push_back(rec.credentialsCalls);
    co_return peer;
  }

  // Accepts a connection and accepts its CONNECT.
  asio::awaitable<std::unique_ptr<RawPeer>> AcceptSession(std::chrono::milliseconds timeout = 3s) {
    auto acceptOp = AcceptConnect(timeout);
    std::unique_ptr<RawPeer> peer = co_await std::move(acceptOp);
    if (!peer) co_return nullptr;
    const std::string connack = ConnackBytes(0);
    auto sendOp = peer->Send(connack);
    co_await std::move(sendOp);
    co_return peer;
  }

  // Runs a script to its end; false when it did not end within the timeout.
  bool RunScript(asio::awaitable<void> script, std::chrono::milliseconds timeout = 5s) {
    auto done = Spawn(io, std::move(script));
    return RunUntil(
        io, [&] { return *done; }, timeout);
  }

  BrokerDouble broker{io.get_executor()};
  std::vector<ConnectInfo> connects;      // every CONNECT the double received
  std::vector<int> credentialsAtConnect;  // credentials calls made by then
};

}  // namespace ahu::mqtt::test
