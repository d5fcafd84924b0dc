// device-server-bench: the device server alone, with a cloud link that only counts
// what it is asked to send, so that load-terminals can measure the server's own cost.
// Prints once a second: sessions registered, status reports per second, resident memory.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "nimbra-sdk/v2/gateway.h"
#include "server/server.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the cloud link. The counters are plain integers, so the overrides must be called
// on the thread that runs io, where report() reads them.
class CountingGateway : public nimbra::v2::Gateway {
 public:
  using Gateway::Gateway;
  ahu::Error SubDeviceLogin(const std::string&, const std::string&) override {
    ++logins;
    return {};
  }
  ahu::Error SubDeviceLogout(const std::string&, const std::string&) override {
    ++logouts;
    return {};
  }
  ahu::Error ReportStatus(const std::string&, const std::string&,
                          const ahu::json::Params& params) override {
    // Write the params as the real link would, so the JSON cost is counted too.
    text.clear();
    ahu::json::Writer w(text);
    // Counted before the write, so a report whose Write returns an error is in the figure too.
    ++reports;
    return params.Write(w);
  }
  int64_t logins = 0, logouts = 0, reports = 0;
  // Kept between reports so that its buffer can be reused instead of being allocated for each one.
  std::string text;
};

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // For "VmRSS:   5124 kB", substr(6) drops the label; stol skips the blanks and stops before the
  // unit, giving 5124. Without such a line the result is -1.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// CPU time of this process so far, user and system, in microseconds.
int64_t cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // The seconds are widened to 64 bits before they are multiplied; 1 s and 500,000 us give
  // 1,500,000.
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Each tick prints the change since the tick before, so reports and cpu hold the previous totals
// and must be updated after their last use in the loop.
asio::awaitable<void> report(CountingGateway& gw) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  int64_t reports = 0;
  int64_t cpu = cpuMicros();
  // The memory before the first tick is the baseline for per-session: growth from 10,000 kB to
  // 110,000 kB with 1,000 sessions gives 102,400 B each.
  const long baseKb = residentKb();
  for (int second = 1;; ++second) {
    tick.expires_after(1s);
    co_await tick.async_wait(asio::use_awaitable);
    const long kb = residentKb();
    const int64_t sessions = gw.logins - gw.logouts;
    // Heap blocks in use, without memory that malloc has got back but still holds, so this can
    // fall while rss stays up.
    const double heapMb = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
    std::string line = fmt::format("t={}s sessions={} reports/s={} rss={:.1f}MB heap={:.1f}MB",
                                   second, sessions, gw.reports - reports, kb / 1024.0, heapMb);
    if (sessions > 0)
      line += fmt::format(" per-session={:.0f}B", (kb - baseKb) * 1024.0 / sessions);
    const int64_t cpuNow = cpuMicros();
    // Microseconds of CPU time in a one-second tick, as a percentage of one core: 250,000 / 10,000
    // = 25%. Another tick length needs another divisor.
    line += fmt::format(" cpu={:.1f}%", (cpuNow - cpu) / 10'000.0);
    if (gw.reports > reports)
      line += fmt::format(" cpu/report={:.1f}us",
                          static_cast<double>(cpuNow - cpu) / static_cast<double>(gw.reports - reports));
    cpu = cpuNow;
    std::puts(line.c_str());
    // Into a pipe or a file, stdout is block-buffered, and the lines would arrive late and in
    // bunches.
    std::fflush(stdout);
    reports = gw.reports;
  }
}

int intArg(int argc, char** argv, std::string_view name, int fallback) {
  // The first match wins. A name in the last place has no value after it and gives the fallback.
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::stoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Every session holds a descriptor.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // A process may raise its soft limit up to the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--help") {
    std::puts("usage: device-server-bench [--port P] [--poll-ms MS] [--poll-delay-ms MS] [--debug]");
    return 0;
  }
  bool debug = false;
  for (int i = 1; i < argc; ++i) debug = debug || std::string_view(argv[i]) == "--debug";
  ahu::log::SetLevelString(debug ? "DEBUG" : "WARN");
  asio::io_context io(1);
  nimbra::config::Config config;
  CountingGateway gateway(config, io, {});
  ahu::server::ServerTimings timings;
  // Give load-terminals the same value as --poll-interval-ms: it subtracts that from the time
  // between polls, so a difference would show up as lateness.
  timings.client.pollInterval = std::chrono::milliseconds(intArg(argc, argv, "--poll-ms", 10'000));
  timings.pollDelay = std::chrono::milliseconds(intArg(argc, argv, "--poll-delay-ms", 10'000));
  auto server = ahu::server::NewServer({}, "127.0.0.1", intArg(argc, argv, "--port", 8080),
                                       gateway, timings);
  asio::co_spawn(io, server->Start(), [&io](std::exception_ptr, ahu::Error err) {
    std::fprintf(stderr, "server ended: %s\n", err.Text().c_str());
    // Without this, run() would go on for the report timer after the server has ended.
    io.stop();
  });
  asio::co_spawn(io, report(gateway), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // io.stop() makes run() return without waiting for handlers still queued, so the server is told
  // to stop first.
  signals.async_wait([&](const asio::error_code&, int) { server->Stop(); io.stop(); });
  io.run();
  return 0;
}
