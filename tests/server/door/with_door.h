#pragma once
// The device server of the session harness, started with a door of the test's own.
#include "server/door.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {

template <class Base>
class WithDoor : public Base {
 protected:
  // Makes the server with `door` and `timings` (on the io threads of sessionThreads, as
  // StartServer does) and runs Start until it listens.
  void StartWithDoor(const server::DoorSettings& door,
                     const server::ServerTimings& timings = Base::Timings()) {
    this->srv = server::NewServer({}, "127.0.0.1", 0, this->gateway, timings);
    this->srv->SetEvents({.listening = {}, .terminals = &this->terminals});
    if (this->sessionThreads > 1) {
      this->pool.emplace(this->sessionThreads);
      this->srv->SetSessionContexts(this->pool->Contexts());
      this->pool->Start();
    }
    ASSERT_FALSE(this->srv->SetDoor(door));
    this->SpawnStart();
    this->loop.RunUntil([&] { return this->srv->ListenPort() != 0 || this->started.has_value(); });
    ASSERT_NE(this->srv->ListenPort(), 0);
  }
};

}  // namespace ahu::testing
