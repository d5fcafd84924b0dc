// status-bench: how long a scrape of the status endpoint holds the io thread, with a
// terminal table as large as a fleet (100,000 rows by default).
//
// The io thread runs the status endpoint and, as the sessions will, updates rows of the
// table: every millisecond it counts the polls of that millisecond (10,000 a second, the
// poll rate of 100,000 terminals) and notes how late that tick came. A late tick is
// time the io thread was held. Each run has two phases of equal length: quiet (no
// scrape: the yardstick, what the machine itself adds) and scraping (/terminals and
// /metrics every --interval-ms). The figures are medians of --runs runs with min and max.
//
//   status-bench [--rows N] [--phase-s S] [--interval-ms MS] [--runs R]
//   status-bench --known-units N [--runs R]     memory per unit, scrapes of the list (units.h)
//   status-bench --flood N [--flood-mb M] [--runs R]   long identifiers against the bound
//   status-bench --serve N                      an endpoint for page_bench.py (units.h)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/terminals.h"
#include "ops/status_server.h"
#include "tools/status-bench/endpoint.h"
#include "tools/status-bench/units.h"

namespace {

using statusbench::Endpoint;
using statusbench::Fetch;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  size_t rows = 100'000;
  double phaseSeconds = 10;
  int intervalMs = 1000;
  int runs = 3;
  size_t knownUnits = 0;  // the known-units measures instead
  size_t flood = 0;       // the flood of long identifiers instead
  size_t floodMb = 0;     // its table's bound; 0: the gateway's default
  long serve = -1;        // serve an endpoint with that many units instead
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* v = argv[i + 1];
    if (name == "--rows")
      o.rows = std::strtoul(v, nullptr, 10);
    else if (name == "--phase-s")
      o.phaseSeconds = std::strtod(v, nullptr);
    else if (name == "--interval-ms")
      o.intervalMs = std::atoi(v);
    else if (name == "--runs")
      o.runs = std::atoi(v);
    else if (name == "--known-units")
      o.knownUnits = std::strtoul(v, nullptr, 10);
    else if (name == "--flood")
      o.flood = std::strtoul(v, nullptr, 10);
    else if (name == "--flood-mb")
      o.floodMb = std::strtoul(v, nullptr, 10);
    else if (name == "--serve")
      o.serve = std::strtol(v, nullptr, 10);
    else {
      std::fprintf(stderr,
                   "usage: status-bench [--rows N] [--phase-s S] [--interval-ms MS] "
                   "[--runs R]\n"
                   "       status-bench --known-units N [--runs R]\n"
                   "       status-bench --flood N [--flood-mb M] [--runs R]\n"
                   "       status-bench --serve N\n");
      std::exit(2);
    }
  }
  return o;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Phase {
  double p99Ms = 0, maxMs = 0;  // lateness of the io thread's 1 ms ticks
  double scrapeMs = 0;          // median time of a /terminals scrape
  size_t bytes = 0;             // of one /terminals answer
  size_t scrapes = 0;
};

struct Run {
  Phase quiet, scraping;
};

// The io thread's ticker: every millisecond, this millisecond's polls and its lateness.
struct Ticker {
  Ticker(asio::io_context& io, std::vector<ahu::metrics::TerminalHandle>& r) : timer(io), rows(r) {}
  asio::steady_timer timer;
  std::vector<ahu::metrics::TerminalHandle>& rows;
  size_t next = 0;
  Clock::time_point due;
  std::vector<double>* lateness = nullptr;  // where this phase's figures go
  std::atomic<bool> stop{false};

  void Arm() {
    due += 1ms;
    timer.expires_at(due);
    timer.async_wait([this](const asio::error_code& ec) {
      if (ec || stop) return;
      const auto now = Clock::now();
      lateness->push_back(std::chrono::duration<double, std::milli>(now - due).count());
      const auto wall = std::chrono::system_clock::now();
      for (int i = 0; i < 10; ++i) {
        const bool ok = next % 17 != 0;
        rows[next].Poll(ok ? ahu::metrics::PollOutcome::Ok : ahu::metrics::PollOutcome::Timeout,
                        wall, ok ? "" : "no answer within 5000 ms");
        next = (next + 1) % rows.size();
      }
      if (now - due > 50ms) due = now;  // after a long stall, count from now on
      Arm();
    });
  }
};

Run OneRun(const Options& o) {
  ahu::metrics::TerminalTable table;
  std::vector<ahu::metrics::TerminalHandle> rows;
  rows.reserve(o.rows);
  const auto wall = std::chrono::system_clock::now();
  for (size_t i = 0; i < o.rows; ++i) {
    rows.push_back(table.Open("10.20." + std::to_string(i / 250 % 250) + "." +
                                  std::to_string(i % 250) + ":" + std::to_string(40000 + i % 20000),
                              wall));
    rows.back().Registered("866" + std::to_string(100000000000 + i), wall);
  }
  Endpoint endpoint(table);
  asio::io_context& io = endpoint.Io();

  // The ticker lives on the endpoint's io thread, made and ended there.
  std::vector<double> quietLate, scrapeLate;
  std::optional<Ticker> ticker;
  asio::post(io, [&] {
    ticker.emplace(io, rows);
    ticker->lateness = &quietLate;
    ticker->due = Clock::now();
    ticker->Arm();
  });

  const auto phase = std::chrono::duration<double>(o.phaseSeconds);
  std::this_thread::sleep_until(Clock::now() + phase);
  asio::post(io, [&] { ticker->lateness = &scrapeLate; });

  std::vector<double> scrapeMs;
  size_t bytes = 0;
  const auto end = Clock::now() + phase;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    bytes = Fetch(endpoint.Port(), "/terminals");
    scrapeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    Fetch(endpoint.Port(), "/metrics");
    std::this_thread::sleep_until(start + std::chrono::milliseconds(o.intervalMs));
  }

  std::promise<void> stopped;
  asio::post(io, [&] {
    ticker->stop = true;
    ticker.reset();  // its wait ends, aborted
    stopped.set_value();
  });
  stopped.get_future().get();

  Run r;
  r.quiet = {Percentile(quietLate, 0.99), Percentile(quietLate, 1.0), 0, 0, 0};
  r.scraping = {Percentile(scrapeLate, 0.99), Percentile(scrapeLate, 1.0),
                Percentile(scrapeMs, 0.5), bytes, scrapeMs.size()};
  return r;
}

void Print(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-44s median %8.2f %s  (min %.2f, max %.2f)\n", what, v[v.size() / 2], unit,
              v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.serve >= 0) return statusbench::Serve(static_cast<size_t>(o.serve));
  if (o.knownUnits > 0) return statusbench::KnownUnits(o.knownUnits, o.runs);
  if (o.flood > 0) return statusbench::Flood(o.flood, o.floodMb, o.runs);
  std::printf("status-bench: %zu rows, phases of %.0f s, a scrape every %d ms, %d runs\n", o.rows,
              o.phaseSeconds, o.intervalMs, o.runs);
  std::vector<double> qp99, qmax, sp99, smax, ms, mb;
  for (int i = 0; i < o.runs; ++i) {
    const Run r = OneRun(o);
    std::printf(
        "run %d: quiet p99 %.2f max %.2f ms; scraping p99 %.2f max %.2f ms; "
        "%zu scrapes of %.1f MB, median %.0f ms\n",
        i + 1, r.quiet.p99Ms, r.quiet.maxMs, r.scraping.p99Ms, r.scraping.maxMs, r.scraping.scrapes,
        r.scraping.bytes / 1e6, r.scraping.scrapeMs);
    qp99.push_back(r.quiet.p99Ms);
    qmax.push_back(r.quiet.maxMs);
    sp99.push_back(r.scraping.p99Ms);
    smax.push_back(r.scraping.maxMs);
    ms.push_back(r.scraping.scrapeMs);
    mb.push_back(static_cast<double>(r.scraping.bytes) / 1e6);
  }
  std::printf("io thread held (lateness of its 1 ms ticks):\n");
  Print("no scrape (the yardstick): p99", qp99, "ms");
  Print("no scrape: max", qmax, "ms");
  Print("scraping: p99", sp99, "ms");
  Print("scraping: max", smax, "ms");
  std::printf("a /terminals scrape:\n");
  Print("time to the last byte", ms, "ms");
  Print("size", mb, "MB");
  return 0;
}
