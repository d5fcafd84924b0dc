// The metrics' costs where the gateway pays them: through base/metrics (on prometheus-cpp-
// core, Debian's 1.0.1), through raw prometheus-cpp, and with hand-written relaxed atomics
// (a counter's fetch_add; a histogram of atomic buckets and an atomic sum, as a registry of
// our own would have), side by side:
//
//   counter   one increment of a counter that every session shares (the polls counter)
//   histogram one observation (poll lateness: one per poll)
//   scrape    the whole /metrics text of the gateway's ~110 series
//
// with 1 thread and with 4 (the io threads of a pool, all counting into the same series).
// The floor is the same loop with a plain add into a thread-local variable. Each figure
// is the median of 3 runs, with min and max. Prints a table; asserts nothing.
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/metrics.h"
#include "metrics/gateway.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keep this odd, so that the middle element of the sorted runs is a true median.
constexpr int kRuns = 3;
constexpr long kOps = 2'000'000;  // per thread
constexpr int kScrapes = 2'000;

// Upper bounds in seconds, in rising order, shared by the prometheus-cpp and the hand-written
// histogram. There are 13, and atomicBuckets in main has 14 places, one more for values above the
// last bound; change both together.
const std::vector<double> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,  0.5,    1,     2.5,  5};

// Nanoseconds per operation of `op(i)` run kOps times on each of `threads` threads.
double NsPerOp(int threads, const std::function<void(long)>& op) {
  // The threads report in through ready and then spin on go, so that creating them is not timed
  // and they start together. Spinning avoids the wake-up delay that sleeping threads would add.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      // Each call goes through std::function, a cost that is in every figure, the floor's
      // included.
      for (long i = 0; i < kOps; ++i) op(i);
    });
  }
  while (ready.load() < threads) {
  }
  // The clock is read before go is set, so that no operation runs untimed.
  const auto start = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  // Wall time until the last thread is done, divided by one thread's operations and not by the
  // total. Four threads that take 20 ms for 2,000,000 operations each give 10 ns/op, the same as
  // one thread would, so a higher figure with 4 threads shows what sharing costs.
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kOps;
}

struct Figure {
  double median, min, max;
};

// Takes a copy because it sorts. v must not be empty. Runs of 12, 9 and 30 give median 12, min 9
// and max 30.
Figure Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

std::string Text(Figure f, const char* unit) {
  return fmt::format("{:9.1f} {} ({:.1f} to {:.1f})", f.median, unit, f.min, f.max);
}

// One per thread, so the floor's additions share no cache line between threads and stay free of
// contention.
thread_local uint64_t sink;

// The gateway's series in a prometheus-cpp registry: the same families, labels and
// bounds as base/metrics/gateway.cpp.
struct PromGateway {
  // Owns the families and their series; the two pointers below point into it and are valid as long
  // as it lives.
  prometheus::Registry registry;
  prometheus::Counter* okPolls = nullptr;
  prometheus::Histogram* lateness = nullptr;

  // Registers the whole set so that a scrape has a realistic size: 7 gauge series, 85 counter
  // series and one histogram, which the text format writes as 14 buckets, a sum and a count, 108
  // sample lines together. Apart from okPolls and lateness the series stay at zero, but they are
  // still written out.
  PromGateway() {
    // Makes one family with a series for each value and returns the counters in the order of
    // values, so a caller can pick one by index.
    auto counters = [&](const char* name, const char* label, std::vector<std::string> values,
                        prometheus::Labels outer = {}) {
      auto& family = prometheus::BuildCounter().Name(name).Help("help text").Register(registry);
      std::vector<prometheus::Counter*> out;
      for (const auto& v : values) {
        prometheus::Labels labels = outer;
        labels[label] = v;
        // Add returns a reference to a counter that the family owns, so its address can be kept.
        out.push_back(&family.Add(labels));
      }
      return out;
    };
    auto gauge = [&](const char* name) {
      prometheus::BuildGauge().Name(name).Help("help text").Register(registry).Add({});
    };
    gauge("ahu_gateway_terminals_connected");
    gauge("ahu_gateway_terminals_registered");
    // Index 0 is the "ok" series; keep that value first in the list.
    okPolls = counters("ahu_gateway_polls_total", "outcome",
                       {"ok", "timeout", "crc_error", "write_error", "other"})[0];
    lateness = &prometheus::BuildHistogram()
                    .Name("ahu_gateway_poll_lateness_seconds")
                    .Help("help text")
                    .Register(registry)
                    .Add({}, kBounds);
    const std::vector<std::string> uplinks = {"devLogin", "devLogout", "devSend"};
    counters("ahu_gateway_uplink_published_total", "message", uplinks);
    counters("ahu_gateway_uplink_acknowledged_total", "message", uplinks);
    auto& dropped = prometheus::BuildCounter()
                        .Name("ahu_gateway_uplink_dropped_total")
                        .Help("help text")
                        .Register(registry);
    // Three messages with two reasons each make 6 series.
    for (const auto& u : uplinks) {
      for (const char* r : {"not_connected", "store_full"})
        dropped.Add({{"message", u}, {"reason", r}});
    }
    for (const char* g :
         {"ahu_gateway_mqtt_session_up", "ahu_gateway_mqtt_stored_messages",
          "ahu_gateway_store_enabled", "ahu_gateway_store_messages", "ahu_gateway_store_bytes"}) {
      gauge(g);
    }
    for (const char* c :
         {"ahu_gateway_mqtt_connection_attempts_total", "ahu_gateway_mqtt_connection_losses_total",
          "ahu_gateway_store_written_total", "ahu_gateway_store_forwarded_total",
          "ahu_gateway_store_acknowledged_total", "ahu_gateway_store_dropped_total",
          "ahu_gateway_status_connections_refused_total"}) {
      prometheus::BuildCounter().Name(c).Help("help text").Register(registry).Add({});
    }
    auto& commands = prometheus::BuildCounter()
                         .Name("ahu_gateway_commands_total")
                         .Help("help text")
                         .Register(registry);
    // Nine commands with five outcomes each make 45 series, the largest family here, so it weighs
    // most in the scrape.
    for (const char* c : {"setPower", "setMode", "setTemp", "setFanLevel", "setNewFan",
                          "setFanValue", "setFan", "report", "other"}) {
      for (const char* o : {"ok", "bad_params", "no_terminal", "failed", "no_handler"}) {
        commands.Add({{"command", c}, {"outcome", o}});
      }
    }
    counters("ahu_gateway_downlink_dropped_total", "reason", {"queue_full", "too_large"});
    counters("ahu_gateway_accept_errors_total", "kind",
             {"descriptors", "memory", "aborted", "other"});
    const std::vector<std::string> outcomes = {"ok", "request_failed", "bad_response", "refused",
                                               "not_registered"};
    counters("ahu_gateway_registration_requests_total", "outcome", outcomes);
    counters("ahu_gateway_authentication_requests_total", "outcome", outcomes);
  }

  std::string Render() const {
    std::ostringstream out;
    // Collect takes a snapshot of the registry's values, which is then written as text; both steps
    // and the final string copy are part of the scrape time.
    prometheus::TextSerializer().Serialize(out, registry.Collect());
    return out.str();
  }
};

}  // namespace

int main() {
  auto& own = ahu::metrics::Gateway();
  PromGateway prom;
  std::atomic<uint64_t> atomicCounter{0};
  std::array<std::atomic<uint64_t>, 14> atomicBuckets{};
  std::atomic<double> atomicSum{0};
  // The least a histogram can do: find the bucket, then two atomic additions. The search stops at
  // the first bound that is not below v, so 0.003 passes 0.0005, 0.001 and 0.0025 and lands in
  // bucket 3. Each bucket counts its own range and is not cumulative.
  auto atomicObserve = [&](double v) {
    size_t i = 0;
    while (i < kBounds.size() && v > kBounds[i]) ++i;
    atomicBuckets[i].fetch_add(1, std::memory_order_relaxed);
    // Adding to an atomic double is usually a compare-and-swap loop, which repeats when another
    // thread gets in between, so this step suffers most from contention. Relaxed order means a
    // reader could see the bucket counted and the sum not yet.
    atomicSum.fetch_add(v, std::memory_order_relaxed);
  };

  fmt::print(
      "metrics-bench: {} operations per thread, {} scrapes; median of {} runs (min to "
      "max)\n",
      kOps, kScrapes, kRuns);
  fmt::print("{} hardware threads; the machine is shared with other builds\n\n",
             std::thread::hardware_concurrency());
  // The series are not reset between runs or thread counts. This does not affect the timings, and
  // leaves okPolls at 30,000,000 for the scrape: 3 runs of 2,000,000, then 3 of 8,000,000.
  for (int threads : {1, 4}) {
    // The index ties a measurement to its printed line: 0 is the floor, 1 and 2 the library
    // counters, 3 and 4 the library histograms, 5 and 6 the atomic counter and histogram. The
    // table prints them in another order, so check both places when adding one.
    std::array<std::vector<double>, 7> runs;
    // Each pass measures the seven variants in turn, so a slow spell of the machine is spread over
    // them instead of spoiling one variant's three runs.
    for (int r = 0; r < kRuns; ++r) {
      runs[0].push_back(NsPerOp(threads, [](long i) { sink += static_cast<uint64_t>(i); }));
      runs[1].push_back(NsPerOp(threads, [&](long) { own.polls[0]->Inc(); }));
      runs[2].push_back(NsPerOp(threads, [&](long) { prom.okPolls->Increment(); }));
      // The values cycle from 0 to 0.0099 s, so they fall into the first five buckets and the
      // bucket search stays short. The other two histograms get the same values.
      runs[3].push_back(
          NsPerOp(threads, [&](long i) { own.pollLateness.Observe((i % 100) * 1e-4); }));
      runs[4].push_back(
          NsPerOp(threads, [&](long i) { prom.lateness->Observe((i % 100) * 1e-4); }));
      runs[5].push_back(
          NsPerOp(threads, [&](long) { atomicCounter.fetch_add(1, std::memory_order_relaxed); }));
      runs[6].push_back(NsPerOp(threads, [&](long i) { atomicObserve((i % 100) * 1e-4); }));
    }
    fmt::print("{} thread{}:\n", threads, threads == 1 ? "" : "s, one shared series");
    fmt::print("  floor (plain add)          {}\n", Text(Of(runs[0]), "ns/op"));
    fmt::print("  counter, base/metrics      {}\n", Text(Of(runs[1]), "ns/op"));
    fmt::print("  counter, prometheus-cpp    {}\n", Text(Of(runs[2]), "ns/op"));
    fmt::print("  counter, relaxed atomic    {}\n", Text(Of(runs[5]), "ns/op"));
    fmt::print("  histogram, base/metrics    {}\n", Text(Of(runs[3]), "ns/op"));
    fmt::print("  histogram, prometheus-cpp  {}\n", Text(Of(runs[4]), "ns/op"));
    fmt::print("  histogram, relaxed atomic  {}\n", Text(Of(runs[6]), "ns/op"));
  }

  // Index 0 is base/metrics and 1 is prometheus-cpp; both are timed on this thread alone, with no
  // thread counting meanwhile.
  std::array<std::vector<double>, 2> scrape;
  size_t ownBytes = 0, promBytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < kScrapes; ++i) {
      // A new string for each scrape, so the cost of growing it is counted, as it is for the
      // stream in PromGateway::Render.
      std::string out;
      ahu::metrics::DefaultRegistry().Render(out);
      // The size is printed beside the time, so that a difference in the amount of text can be
      // told from a difference in speed.
      ownBytes = out.size();
    }
    // The total in microseconds over 2,000 scrapes: 100,000 us would be 50 us each.
    scrape[0].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                        kScrapes);
    start = Clock::now();
    for (int i = 0; i < kScrapes; ++i) promBytes = prom.Render().size();
    scrape[1].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                        kScrapes);
  }
  fmt::print("scrape of the gateway's series (text format):\n");
  fmt::print("  base/metrics               {} ({} bytes)\n", Text(Of(scrape[0]), "us"), ownBytes);
  fmt::print("  prometheus-cpp             {} ({} bytes)\n", Text(Of(scrape[1]), "us"), promBytes);
  return 0;
}
