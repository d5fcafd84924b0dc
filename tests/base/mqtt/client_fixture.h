#pragma once
// A client under test on an io_context of its own, with what its callbacks recorded; the
// broker it talks to (a scripted double or a real mosquitto) comes with the derived fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/mqtt/client.h"
#include "tests/base/mqtt/harness.h"

namespace ahu::mqtt::test {

class ClientTest : public testing::Test {
 protected:
  void StartClientOn(uint16_t port, const std::function<void(ClientOptions&)>& tweak) {
    ClientOptions options = RecordingOptions(port, rec);
    if (tweak) tweak(options);
    client = Client::Create(io, std::move(options));
    client->Start();
  }

  // Disconnects and returns how long Disconnect took.
  std::chrono::milliseconds Disconnect() {
    const auto start = Clock::now();
    auto done = Spawn(io, client->Disconnect());
    EXPECT_TRUE(RunUntil(
        io, [&] { return *done; }, 3s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  void TearDown() override {
    if (client && client->state() != State::Disconnected) Disconnect();
    RunFor(io, 20ms);  // let the client's tasks wind down before the io_context goes
  }

  asio::io_context io;
  Recorder rec;
  std::shared_ptr<Client> client;
};

}  // namespace ahu::mqtt::test
