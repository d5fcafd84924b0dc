/*
 * Drives a run of status reports through the gateway from a coroutine and takes the figures around
 * it. Measure probes until a report gets through, then notes the subscriber's count, the
 * allocation counters, the CPU times and the clock; PublishAll sends the reports, AwaitDelivery
 * waits for them, and the differences go into Results. The subscriber's counter paces every wait.
 * The coroutines share the io thread with the gateway, whose own tasks there advance only while
 * these are suspended.
 */
#include "tools/report-bench/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <utility>

namespace reportbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using alloccount::CallCount;
using alloccount::LoopCount;
using alloccount::Scope;
using alloccount::ScopedCount;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system time: 2 s and 250000 us of user time with 1 s and 250000 us of system time give
// 3.5.
double Seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Called on the io thread: RUSAGE_THREAD is that thread's own share.
CpuTime CpuNow() {
  rusage self{}, thread{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_THREAD, &thread);
  return {Seconds(self), Seconds(thread)};
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto expired = timer.async_wait(asio::use_awaitable);
  co_await std::move(expired);
}

// Until the first connection is up, reports are dropped; send one now and then until
// the subscriber shows one, then let the stragglers in.
asio::awaitable<bool> WaitForDelivery(nimbra::v2::Gateway& gateway, const Subscriber& subscriber,
                                      const Unit& unit) {
  const auto params = ahu::json::ParamsOf(unit.status);
  const auto deadline = Clock::now() + 15s;
  while (subscriber.Received() == 0) {
    if (Clock::now() > deadline) co_return false;
    (void)gateway.ReportStatus("probe", "status", params);
    auto probePause = Sleep(20ms);
    co_await std::move(probePause);
  }
  // Several probes may still be on their way. The loop ends only after 200 ms in which the count
  // stood still, so that late probes do not pass for measured reports. It runs at least once, as
  // the count is above 0 by now.
  for (uint64_t seen = 0; seen != subscriber.Received();) {
    seen = subscriber.Received();
    auto stragglerPause = Sleep(200ms);
    co_await std::move(stragglerPause);
  }
  co_return true;
}

// The reports, with a turn of the io_context every `batch` of them so that the MQTT
// client's tasks write and take acknowledgements as they would among device sessions,
// and a pause whenever `window` reports are out that the subscriber has not seen.
asio::awaitable<void> PublishAll(nimbra::v2::Gateway& gateway, const Subscriber& subscriber,
                                 uint64_t baseline, const std::vector<Unit>& units,
                                 const Options& options, Results& results) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);  // one timer for every pause: no allocation per pause
  Clock::duration inCalls{};
  for (uint64_t i = 0; i < options.reports; ++i) {
    // With a window of 10000, i = 12000 and 1500 received, 10500 are ahead and the loop waits; at
    // 2001 received, 9999 are ahead and it goes on. Duplicates can lift the received count above
    // i, and the min then keeps the unsigned difference at 0 instead of wrapping.
    while (options.window && i - std::min(i, subscriber.Received() - baseline) >= options.window) {
      pause.expires_after(1ms);
      auto windowPause = pause.async_wait(asio::use_awaitable);
      co_await std::move(windowPause);
    }
    const Unit& unit = units[i % units.size()];
    const auto before = Clock::now();
    {
      // ParamsOf is evaluated within this scope and between the two clock readings, so building
      // the parameters counts towards the call's allocations and time.
      ScopedCount call(Scope::Call);
      if (gateway.ReportStatus(unit.subDeviceId, "status", ahu::json::ParamsOf(unit.status)))
        ++results.failedCalls;
    }
    inCalls += Clock::now() - before;
    // Testing i + 1 puts the first turn after a full batch: with 100, after the report at i = 99.
    // Without these turns a burst with no window would hold the io thread to the end.
    if ((i + 1) % options.batch == 0) {
      auto ioTurn = asio::post(ex, asio::use_awaitable);
      co_await std::move(ioTurn);
    }
  }
  results.callSeconds = Seconds(inCalls);
}

// Until every report has arrived, or none has for `settle`.
asio::awaitable<void> AwaitDelivery(const Subscriber& subscriber, uint64_t baseline,
                                    const Options& options) {
  // The settle time restarts with each arrival seen, so a slow but steady delivery is waited for
  // however long it takes in total.
  auto lastProgress = Clock::now();
  uint64_t seen = subscriber.Received();
  while (seen - baseline < options.reports && Clock::now() - lastProgress < options.settle) {
    auto deliveryPause = Sleep(5ms);
    co_await std::move(deliveryPause);
    if (subscriber.Received() != seen) {
      seen = subscriber.Received();
      lastProgress = Clock::now();
    }
  }
}

CpuTime operator-(const CpuTime& a, const CpuTime& b) {
  return {a.process - b.process, a.ioThread - b.ioThread};
}

}  // namespace

std::vector<Unit> MakeUnits(uint64_t count) {
  std::vector<Unit> units(count);
  for (uint64_t i = 0; i < count; ++i) {
    char id[32];
    // Zero-padded to eight digits, so i = 42 gives 861234500000042 and identifiers stay at 15
    // characters up to i = 99999999, which keeps payload sizes even.
    std::snprintf(id, sizeof id, "8612345%08llu", static_cast<unsigned long long>(i));
    auto& s = units[i].status;
    // Readings repeat with k every 97 units and stay in fixed ranges, such as Temperature 180 to
    // 276. For i = 100, k is 3: SetTemp 223, Temperature 183, Humidity 309, CO2 421.
    const auto k = static_cast<uint16_t>(i % 97);
    s.Power = 1;
    s.Mode = static_cast<uint16_t>(i % 4);
    s.NewFan = static_cast<uint16_t>(i % 2);
    s.FanSpeed = static_cast<uint16_t>(1 + i % 3);
    s.SetTemp = static_cast<uint16_t>(220 + k % 40);
    s.Temperature = static_cast<uint16_t>(180 + k);
    s.Humidity = static_cast<uint16_t>(300 + 3 * k);
    s.AirQuality = static_cast<uint16_t>(k % 5);
    s.CO2 = static_cast<uint16_t>(400 + 7 * k);
    s.FanGateOne = 128;
    s.FanGateThree = 32;
    s.FanGateOneLevel = static_cast<uint16_t>(k % 10);
    s.FanGateThreeLevel = static_cast<uint16_t>(k % 7);
    units[i].subDeviceId = id;
  }
  return units;
}

// The references are held across suspensions, so the caller must keep all the arguments alive
// until the coroutine ends. `units` must not be empty, as its first entry serves as the probe.
asio::awaitable<void> Measure(nimbra::v2::Gateway& gateway, const Subscriber& subscriber,
                              const std::vector<Unit>& units, const Options& options,
                              Results& results) {
  auto probeDelivered = WaitForDelivery(gateway, subscriber, units.front());
  if (!co_await std::move(probeDelivered)) {
    results.error = "no probe report reached the subscriber within 15 s";
    co_return;
  }
  // Taken once the probes have settled; later counts are read relative to it.
  const uint64_t baseline = subscriber.Received();
  const AllocCount loopBefore = LoopCount(), callBefore = CallCount();
  const CpuTime cpuBefore = CpuNow();
  const auto start = Clock::now();
  {
    // Stays open across the awaits below and closes before the counters are read again.
    ScopedCount run(Scope::Loop);
    auto published = PublishAll(gateway, subscriber, baseline, units, options, results);
    co_await std::move(published);
    results.publishSeconds = Seconds(Clock::now() - start);
    auto delivered = AwaitDelivery(subscriber, baseline, options);
    co_await std::move(delivered);
  }
  results.cpu = CpuNow() - cpuBefore;
  results.inCalls = CallCount() - callBefore;
  results.wholeRun = LoopCount() - loopBefore;
  results.received = subscriber.Received() - baseline;
  // Uses the last arrival rather than the present time, so that neither the 5 ms polling nor the
  // settle time lowers the rate. With nothing received, the last arrival would be a probe's, from
  // before `start`, hence the 0.
  results.receiveSeconds = results.received ? Seconds(subscriber.LastArrival() - start) : 0;
}

}  // namespace reportbench
