#include "base/async/blocking.h"

#include <malloc.h>

#include <asio/thread_pool.hpp>

namespace ahu::async {

void PostBlocking(std::function<void()> job) {
  // Two threads: blocking work is rare (start-up and one exchange per MQTT attempt).
  static asio::thread_pool pool(2);
  asio::post(pool, std::move(job));
}

void GiveBackFreedMemory() { malloc_trim(0); }

}  // namespace ahu::async
