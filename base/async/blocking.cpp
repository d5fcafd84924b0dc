#include "base/async/blocking.h"

#include <malloc.h>

#include <asio/thread_pool.hpp>
#include <atomic>

namespace ahu::async {

namespace {

std::atomic<std::size_t> underWay{0};

}  // namespace

void PostBlocking(std::function<void()> job) {
  // Two threads: blocking work is rare (start-up and one exchange per MQTT attempt).
  static asio::thread_pool pool(2);
  WorkBegins();
  asio::post(pool, [job = std::move(job)] {
    job();
    WorkEnds();
  });
}

void WorkBegins() { underWay.fetch_add(1, std::memory_order_acq_rel); }
void WorkEnds() { underWay.fetch_sub(1, std::memory_order_acq_rel); }
std::size_t WorkUnderWay() { return underWay.load(std::memory_order_acquire); }

void GiveBackFreedMemory() { malloc_trim(0); }

}  // namespace ahu::async
