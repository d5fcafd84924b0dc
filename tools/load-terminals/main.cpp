// load-terminals: many simulated terminals against one gateway, with figures once a
// second (connections held, answers sent per second, the gateway's resident memory).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/load-terminals/options.h"
#include "tools/load-terminals/terminal.h"

namespace loadterm {
namespace {

using namespace std::chrono_literals;

// Every connection needs a descriptor; take as many as the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// VmRSS of a process in kB, or -1.
long residentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 127.0.0.(1 + n % sources) for a loopback gateway; the system's choice otherwise.
asio::ip::address sourceFor(const Options& o, const asio::ip::address& gateway, int n) {
  if (!gateway.is_v4() || !gateway.is_loopback()) return {};
  return asio::ip::address_v4(0x7F000001u + static_cast<uint32_t>(n % o.sources));
}

// Opens the terminals at the configured rate, evenly: terminal n at start + n / rate. A
// burst of connections at each tick of a coarse clock would poll in bursts ever after.
// `answered` holds one count per terminal.
asio::awaitable<void> openAll(const Options& o, asio::ip::tcp::endpoint gateway, Stats& stats,
                              std::vector<uint32_t>& answered) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  const Behaviour behaviour{.answerDelay = std::chrono::milliseconds(o.answerDelayMs),
                            .pollInterval = std::chrono::milliseconds(o.pollIntervalMs),
                            .sequenceRegister = o.sequenceRegister,
                            .reconnect = std::chrono::milliseconds(o.reconnectMs),
                            .silent = o.silent,
                            .badCrc = o.badCrc};
  for (int n = 0; n < o.count; ++n) {
    const auto due = start + std::chrono::microseconds(int64_t{n} * 1'000'000 / o.connectRate);
    if (due > std::chrono::steady_clock::now()) {
      tick.expires_at(due);
      auto connectDue = tick.async_wait(asio::use_awaitable);
      co_await std::move(connectDue);
    }
    asio::co_spawn(tick.get_executor(),
                   RunTerminal(gateway, sourceFor(o, gateway.address(), n), o.firstId + n,
                               behaviour, stats, answered[static_cast<std::size_t>(n)]),
                   asio::detached);
  }
}

asio::awaitable<void> report(const Options& o, Stats& stats) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  int64_t answers = 0, echoes = 0, ignored = 0;
  for (int second = 1;; ++second) {
    tick.expires_after(1s);
    auto secondOver = tick.async_wait(asio::use_awaitable);
    co_await std::move(secondOver);
    std::string line = fmt::format(
        "t={}s held={} answers/s={} echoes/s={} connect-failures={} closed={} reconnects={}",
        second, stats.held, stats.answers - answers, stats.echoes - echoes, stats.connectFailures,
        stats.closed, stats.reconnects);
    if (o.silent)
      line += fmt::format(" ignored/s={} ignored={}", stats.ignored - ignored, stats.ignored);
    if (stats.lateness.Count() > 0) {
      line += fmt::format(" late-p99={}us late-max={}us", stats.lateness.Percentile(0.99),
                          stats.lateness.Max());
    }
    if (o.pid > 0) {
      const long kb = residentKb(o.pid);
      line += fmt::format(" gateway-rss={:.1f}MB", kb / 1024.0);
      if (stats.held > 0) line += fmt::format(" per-terminal={:.0f}B", kb * 1024.0 / stats.held);
    }
    std::puts(line.c_str());
    std::fflush(stdout);
    answers = stats.answers;
    echoes = stats.echoes;
    ignored = stats.ignored;
  }
}

}  // namespace

// Everything a benchmark needs to add up the figures of several processes; with numbered
// answers, the count of answers each terminal gave (from --first-id on).
std::string FiguresLine(const Stats& s, const Options& o, const std::vector<uint32_t>& answered) {
  std::string line = fmt::format(
      "figures: {{\"held\":{},\"answers\":{},\"echoes\":{},\"connect_failures\":{},"
      "\"closed\":{},\"reconnects\":{},\"lateness_us\":{},\"first_poll_us\":{}",
      s.held, s.answers, s.echoes, s.connectFailures, s.closed, s.reconnects, s.lateness.Json(),
      s.firstPoll.Json());
  if (o.sequenceRegister >= 0) {
    line += fmt::format(",\"first_id\":{},\"answered\":[{}]", o.firstId, fmt::join(answered, ","));
  }
  return line + "}";
}

}  // namespace loadterm

int main(int argc, char** argv) {
  using namespace loadterm;
  auto options = ParseOptions(argc, argv);
  if (!options) return 2;
  asio::error_code ec;
  const auto address = asio::ip::make_address(options->host, ec);
  if (ec) {
    std::fprintf(stderr, "load-terminals: %s is not an IP address\n", options->host.c_str());
    return 2;
  }
  raiseDescriptorLimit();

  asio::io_context io(1);
  Stats stats;
  std::vector<uint32_t> answered(static_cast<std::size_t>(options->count), 0);
  const asio::ip::tcp::endpoint gateway(address, options->port);
  asio::co_spawn(io, openAll(*options, gateway, stats, answered), asio::detached);
  asio::co_spawn(io, report(*options, stats), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  asio::steady_timer limit(io);
  if (options->seconds > 0) {
    limit.expires_after(std::chrono::seconds(options->seconds));
    limit.async_wait([&io](const asio::error_code& e) {
      if (!e) io.stop();
    });
  }
  io.run();
  std::printf("done: held=%lld answers=%lld echoes=%lld connect-failures=%lld\n",
              static_cast<long long>(stats.held), static_cast<long long>(stats.answers),
              static_cast<long long>(stats.echoes), static_cast<long long>(stats.connectFailures));
  std::puts(FiguresLine(stats, *options, answered).c_str());
  return 0;
}
