// device-server-bench: the device server alone, with a cloud link that only counts
// what it is asked to send, so that load-terminals can measure the server's own cost.
// Prints once a second: sessions registered, status reports per second, resident memory,
// CPU time and heap allocations of the io thread per report (everything it did in that
// second but this line itself, over the reports made).
// With --commands-per-s it also sends unit operations (SetTemp: a write and a status poll)
// to random registered units while they are polled, and prints how long the operations'
// hand-offs took: each waits for the exchange in progress, then for its own write's.
// With --threads N (above 1) the sessions run on N io threads of their own, as the
// gateway's with Server.Threads N; the once-a-second allocations are then not counted.
// With --count-ms MS it also prints "count: reports=<total>" every MS, so that a
// benchmark can take the reports of a window to within MS at either end. When
// AHU_ALLOC_COUNT_FILE names a file, every allocation of every thread is counted into it
// (tools/alloc-count/preload.cpp), as in the gateway under scale_bench.py.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "nimbra-sdk/v2/gateway.h"
#include "server/client.h"
#include "server/io_pool.h"
#include "server/server.h"
#include "tools/alloc-count/alloc_count.h"
#include "tools/load-terminals/histogram.h"

namespace {

using namespace std::chrono_literals;

// Called on the sessions' threads.
class CountingGateway : public nimbra::v2::Gateway {
 public:
  using Gateway::Gateway;
  ahu::Error SubDeviceLogin(const std::string&, const std::string& subDeviceId) override {
    ++logins;
    std::lock_guard lock(idsMutex);
    ids.push_back(subDeviceId);
    return {};
  }
  ahu::Error SubDeviceLogout(const std::string&, const std::string&) override {
    ++logouts;
    return {};
  }
  ahu::Error ReportStatus(const std::string&, const std::string&,
                          const ahu::json::Params& params) override {
    // Write the params as the real link would, so the JSON cost is counted too.
    thread_local std::string text;
    text.clear();
    ahu::json::Writer w(text);
    reports.fetch_add(1, std::memory_order_relaxed);
    return params.Write(w);
  }
  std::atomic<int64_t> logins = 0, logouts = 0, reports = 0;
  std::mutex idsMutex;
  std::vector<std::string> ids;  // every identifier that registered
};

// Time of each unit operation from its call to its last hand-off, in microseconds.
struct CommandStats {
  loadterm::Histogram took;
  int64_t failed = 0;
  int64_t inFlight = 0;
};

int64_t microsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

asio::awaitable<void> timedCommand(std::shared_ptr<ahu::server::Client> client, uint16_t temp,
                                   CommandStats& stats) {
  const auto start = std::chrono::steady_clock::now();
  ++stats.inFlight;
  auto tempSet = client->SetTemp(temp);
  ahu::Error err = co_await std::move(tempSet);
  --stats.inFlight;
  if (err) {
    ++stats.failed;
  } else {
    stats.took.Add(microsSince(start));
  }
}

// Sends `perSecond` operations a second, evenly spaced, each to a random registered unit.
asio::awaitable<void> commandLoad(ahu::server::Server& server, CountingGateway& gw, int perSecond,
                                  CommandStats& stats) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  std::mt19937 random(42);
  const auto gap = std::chrono::microseconds(std::max(1, 1'000'000 / perSecond));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += gap;
    tick.expires_at(next);
    auto commandDue = tick.async_wait(asio::use_awaitable);
    co_await std::move(commandDue);
    std::string id;
    {
      std::lock_guard lock(gw.idsMutex);
      if (gw.ids.empty()) continue;
      id = gw.ids[std::uniform_int_distribution<std::size_t>(0, gw.ids.size() - 1)(random)];
    }
    if (auto client = server.GetClient(id))
      asio::co_spawn(executor, timedCommand(std::move(client), 240, stats), asio::detached);
  }
}

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// CPU time of this process so far, user and system, in microseconds.
int64_t cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

asio::awaitable<void> report(CountingGateway& gw, const CommandStats& commands, bool allocs) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  int64_t reports = 0;
  int64_t cpu = cpuMicros();
  uint64_t allocations = alloccount::LoopCount().calls;
  const long baseKb = residentKb();
  for (int second = 1;; ++second) {
    tick.expires_after(1s);
    auto secondOver = tick.async_wait(asio::use_awaitable);
    co_await std::move(secondOver);
    const uint64_t allocationsNow = alloccount::LoopCount().calls;
    alloccount::ScopedCount notThisLine(alloccount::Scope::None);
    const long kb = residentKb();
    const int64_t sessions = gw.logins - gw.logouts;
    const double heapMb = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
    std::string line = fmt::format("t={}s sessions={} reports/s={} rss={:.1f}MB heap={:.1f}MB",
                                   second, sessions, gw.reports - reports, kb / 1024.0, heapMb);
    if (sessions > 0)
      line += fmt::format(" per-session={:.0f}B", (kb - baseKb) * 1024.0 / sessions);
    const int64_t cpuNow = cpuMicros();
    line += fmt::format(" cpu={:.1f}%", (cpuNow - cpu) / 10'000.0);
    if (gw.reports > reports)
      line += fmt::format(" cpu/report={:.1f}us", static_cast<double>(cpuNow - cpu) /
                                                      static_cast<double>(gw.reports - reports));
    cpu = cpuNow;
    if (allocs && gw.reports > reports)
      line +=
          fmt::format(" allocs/report={:.2f}", static_cast<double>(allocationsNow - allocations) /
                                                   static_cast<double>(gw.reports - reports));
    allocations = alloccount::LoopCount().calls;
    if (commands.took.Count() > 0 || commands.inFlight > 0)
      line += fmt::format(
          " commands={} failed={} waiting={} took p50/p99/max={:.1f}/{:.1f}/{:.1f}ms",
          commands.took.Count(), commands.failed, commands.inFlight,
          commands.took.Percentile(0.5) / 1000.0, commands.took.Percentile(0.99) / 1000.0,
          commands.took.Percentile(1.0) / 1000.0);
    std::puts(line.c_str());
    std::fflush(stdout);
    reports = gw.reports;
  }
}

// The running total of reports, every `period`.
asio::awaitable<void> count(CountingGateway& gw, std::chrono::milliseconds period) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    tick.expires_at(next);
    auto due = tick.async_wait(asio::use_awaitable);
    co_await std::move(due);
    alloccount::ScopedCount notThisLine(alloccount::Scope::None);
    std::printf("count: reports=%lld\n", static_cast<long long>(gw.reports.load()));
    std::fflush(stdout);
  }
}

int intArg(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::stoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Every session holds a descriptor.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
    std::puts(
        "usage: device-server-bench [--port P] [--poll-ms MS] [--poll-delay-ms MS]\n"
        "                           [--commands-per-s R] [--threads N] [--count-ms MS]\n"
        "                           [--debug | --level LEVEL]\n"
        "The log level is WARN unless --debug or --level (as Server.RunMode) says\n"
        "otherwise; log records go to standard output with the figures.");
    return 0;
  }
  std::string level = "WARN";
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--debug") level = "DEBUG";
    if (std::string_view(argv[i]) == "--level" && i + 1 < argc) level = argv[i + 1];
  }
  if (ahu::Error err = ahu::log::SetLevelString(level)) {
    std::fprintf(stderr, "device-server-bench: %s\n", err.Text().c_str());
    return 2;
  }
  // The sessions' io threads (--threads above 1): made before the listener's io_context,
  // so that they go after it (its pending accept holds a socket of one of theirs).
  std::unique_ptr<ahu::server::IoPool> pool;
  asio::io_context io(1);
  nimbra::config::Config config;
  CountingGateway gateway(config, io, {});
  ahu::server::ServerTimings timings;
  timings.client.pollInterval = std::chrono::milliseconds(intArg(argc, argv, "--poll-ms", 10'000));
  timings.pollDelay = std::chrono::milliseconds(intArg(argc, argv, "--poll-delay-ms", 10'000));
  auto server =
      ahu::server::NewServer({}, "127.0.0.1", intArg(argc, argv, "--port", 8080), gateway, timings);
  const int threads = intArg(argc, argv, "--threads", 1);
  if (threads > 1) {
    if (intArg(argc, argv, "--commands-per-s", 0) > 0) {
      std::fprintf(stderr, "device-server-bench: --commands-per-s needs --threads 1\n");
      return 2;
    }
    pool = std::make_unique<ahu::server::IoPool>(static_cast<std::size_t>(threads));
    server->SetSessionContexts(pool->Contexts());
    pool->Start();
  }
  asio::co_spawn(io, server->Start(), [&io](std::exception_ptr, ahu::Error err) {
    std::fprintf(stderr, "server ended: %s\n", err.Text().c_str());
    io.stop();
  });
  CommandStats commands;
  asio::co_spawn(io, report(gateway, commands, threads <= 1), asio::detached);
  if (const int countMs = intArg(argc, argv, "--count-ms", 0); countMs > 0)
    asio::co_spawn(io, count(gateway, std::chrono::milliseconds(countMs)), asio::detached);
  if (const int perSecond = intArg(argc, argv, "--commands-per-s", 0); perSecond > 0)
    asio::co_spawn(io, commandLoad(*server, gateway, perSecond, commands), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    server->Stop();
    io.stop();
  });
  {
    // Every allocation of the io thread is counted; the figures line leaves its own out.
    alloccount::ScopedCount counted(alloccount::Scope::Loop);
    io.run();
  }
  if (pool) pool->Stop();
  return 0;
}
