/*
 * Fills terminal tables with made-up units and measures them through heap readings and GETs over
 * the loopback. AddUnit gives one unit its history and Fill repeats it for a mixed fleet, which
 * KnownUnits scrapes and Serve offers to an outside reader; Flood sends its own strangers through
 * a table bounded in bytes. The two measures gather a figure per run in vectors and print medians
 * once the runs are over. An endpoint reads its table until it is destroyed, so the table is
 * declared first and goes last.
 */
#include "tools/status-bench/units.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "metrics/terminals.h"
#include "ops/known_units.h"
#include "tools/status-bench/endpoint.h"

namespace statusbench {
namespace {

using Clock = std::chrono::steady_clock;
using ahu::metrics::CloseReason;
using ahu::metrics::PollOutcome;
using ahu::metrics::TerminalHandle;
using ahu::metrics::TerminalTable;

// An identifier as a terminal's IMEI: 15 digits.
std::string IdOf(size_t i) { return "866" + std::to_string(100'000'000'000 + i); }

// Covers the whole process, so a reading means something only as the difference from another, with
// nothing unrelated allocated and kept in between.
size_t HeapInUse() { return mallinfo2().uordblks; }

// A unit as one is after a day: registered, a good poll with its status, a failed one,
// and, when it is to be offline, a close.
void AddUnit(TerminalTable& table, size_t i, bool offline, bool failing,
             std::vector<TerminalHandle>& online) {
  const auto now = std::chrono::system_clock::now();
  // Unit 12345 gets 49 and 95 as its last two octets and port 52345. Octets repeat after 62,500
  // units and ports after 20,000, so the pair is distinct for the first 500,000.
  TerminalHandle h =
      table.Open("10.20." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ":" +
                     std::to_string(40000 + i % 20000),
                 now);
  h.Registered(IdOf(i), now);
  h.Poll(PollOutcome::Ok, now);
  std::array<uint16_t, 19> status{};
  for (size_t v = 0; v < status.size(); ++v) status[v] = static_cast<uint16_t>(i + v);
  h.Status(status, now);
  const int failures = failing ? 5 : 1;
  for (int f = 0; f < failures; ++f) h.Poll(PollOutcome::Timeout, now, "no answer within 5000 ms");
  if (offline) {
    h.SetCloseReason(CloseReason::EndOfStream);
    h.Close(now);
  } else {
    online.push_back(std::move(h));
  }
}

// The table of a fleet: `units` known, 4 % offline, 1 % failing.
void Fill(TerminalTable& table, size_t units, std::vector<TerminalHandle>& online) {
  online.reserve(units);
  // Of units 0 to 99, numbers 3, 28, 53 and 78 are offline and 7 is failing. The two never meet: a
  // number that leaves 7 modulo 100 also leaves 7 modulo 25, not 3.
  for (size_t i = 0; i < units; ++i) AddUnit(table, i, i % 25 == 3, i % 100 == 7, online);
}

// One GET to its last byte: the seconds it took and the bytes.
std::pair<double, size_t> TimedFetch(uint16_t port, const std::string& path) {
  const auto start = Clock::now();
  const size_t bytes = Fetch(port, path);
  return {std::chrono::duration<double>(Clock::now() - start).count(), bytes};
}

// Sorts its own copy. With an even count it takes the upper of the two middle values: of 20 times,
// the eleventh smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Needs at least one value. The scale is applied after sorting, so it must be positive for min and
// max to keep their places.
void Print(const char* what, std::vector<double> v, const char* unit, double scale = 1) {
  std::sort(v.begin(), v.end());
  std::printf("  %-52s median %9.2f %s  (min %.2f, max %.2f)\n", what, v[v.size() / 2] * scale,
              unit, v.front() * scale, v.back() * scale);
}

}  // namespace

int KnownUnits(size_t units, int runs) {
  std::printf("status-bench --known-units: %zu units (4 %% offline, 1 %% failing), %d runs\n",
              units, runs);
  std::vector<double> perUnit, perCounted, perId;
  // The order matters: the run's summary line picks entries 1, 2 and 4 by index, the first is
  // labelled as the floor, and the last is fetched fewer times.
  const char* paths[] = {"/healthz", "/terminals?state=failing", "/terminals?sort=id&limit=100",
                         "/terminals?state=offline&sort=closed_at&limit=100", "/terminals"};
  constexpr size_t kPaths = std::size(paths);
  std::array<std::vector<double>, kPaths> ms;
  std::array<size_t, kPaths> bytes{};
  for (int run = 0; run < runs; ++run) {
    // Memory: offline units alone (the ones that are remembered beyond their session),
    // beside their identifiers in a hash set.
    {
      const size_t before = HeapInUse();
      TerminalTable table({.maxUnits = units});
      // Stays empty, as every unit here is closed by AddUnit; no open handle adds to the heap
      // reading.
      std::vector<TerminalHandle> none;
      for (size_t i = 0; i < units; ++i) AddUnit(table, i, true, false, none);
      const size_t after = HeapInUse();
      perCounted.push_back(static_cast<double>(table.Bytes()) / static_cast<double>(units));
      std::unordered_set<std::string> ids;
      for (size_t i = 0; i < units; ++i) ids.insert(IdOf(i));
      // The table is still alive here, so the difference from the previous reading is the set
      // alone.
      const size_t withIds = HeapInUse();
      perUnit.push_back(static_cast<double>(after - before) / static_cast<double>(units));
      perId.push_back(static_cast<double>(withIds - after) / static_cast<double>(units));
    }
    // Scrapes of a fleet's table.
    TerminalTable table({.maxUnits = units});
    std::vector<TerminalHandle> online;
    Fill(table, units, online);
    // Declared after the table and the handles, so it is destroyed before them at the end of each
    // run.
    Endpoint endpoint(table);
    for (size_t p = 0; p < kPaths; ++p) {
      std::vector<double> times;
      // The whole list, last in the array, is fetched 5 times and the others 20. Only their median
      // is kept for the run, so the final figures are medians of medians.
      const int fetches = p + 1 == kPaths ? 5 : 20;
      for (int i = 0; i < fetches; ++i) {
        const auto [seconds, size] = TimedFetch(endpoint.Port(), paths[p]);
        times.push_back(seconds * 1e3);
        bytes[p] = size;
      }
      ms[p].push_back(Median(times));
    }
    std::printf(
        "run %d: %.0f bytes per offline unit (identifier alone %.0f); failing %.2f ms, "
        "page %.2f ms, whole list %.1f ms\n",
        run + 1, perUnit.back(), perId.back(), ms[1].back(), ms[2].back(), ms[4].back());
  }
  std::printf("memory per remembered offline unit (heap in use):\n");
  Print("a unit with its status and events", perUnit, "B");
  Print("the same, as the table counts it (Server.KnownUnitsMB)", perCounted, "B");
  Print("its identifier alone, in a hash set (the floor)", perId, "B");
  std::printf("a scrape at %zu known units (time to the last byte, median of the run):\n", units);
  for (size_t p = 0; p < kPaths; ++p) {
    char what[160];
    std::snprintf(what, sizeof what, "%s (%zu bytes)%s", paths[p], bytes[p],
                  p == 0 ? ": the floor" : "");
    Print(what, ms[p], "ms");
  }
  return 0;
}

int Flood(size_t strangers, size_t maxMb, int runs) {
  // The shift turns MiB into bytes: 64 becomes 67,108,864. Zero takes the table's own default.
  const size_t maxBytes = maxMb > 0 ? maxMb << 20 : ahu::metrics::TerminalTableOptions{}.maxBytes;
  std::printf(
      "status-bench --flood: %zu strangers with identifiers of 4096 random bytes, "
      "a table of at most %zu MiB, %d runs\n",
      strangers, maxBytes >> 20, runs);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("status-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<double> kept, counted, heap, file, floor;
  for (int run = 0; run < runs; ++run) {
    // Seeded by the run's number, so runs differ from one another but a repeated program draws the
    // same identifiers.
    std::mt19937_64 random(static_cast<uint64_t>(run) + 1);
    const size_t before = HeapInUse();
    TerminalTable table({.maxBytes = maxBytes});
    const auto now = std::chrono::system_clock::now();
    std::string id(4096, '\0');
    for (size_t i = 0; i < strangers; ++i) {
      // 512 draws of 8 bytes fill the 4,096. The length must stay a multiple of 8, or the last
      // copy would run past the end.
      for (size_t b = 0; b < id.size(); b += 8) {
        const uint64_t r = random();
        std::memcpy(id.data() + b, &r, 8);
      }
      TerminalHandle h = table.Open(
          "192.0.2." + std::to_string(i % 250) + ":" + std::to_string(10000 + i % 50000), now);
      h.Registered(id, now);
      h.Poll(PollOutcome::Timeout, now, "no answer within 5000 ms");
      h.SetCloseReason(CloseReason::EndOfStream);
      // Closed before the next stranger opens, so at most one is connected at a time.
      h.Close(now);
    }
    // Read before the save, so that what saving allocates stays out of the table's figure.
    const size_t after = HeapInUse();
    const auto path = ahu::ops::KnownUnitsPath(dir.string());
    const ahu::Error err = ahu::ops::SaveKnownUnits(table, path);
    if (err) {
      std::fprintf(stderr, "status-bench: %s\n", err.Text().c_str());
      return 1;
    }
    file.push_back(static_cast<double>(std::filesystem::file_size(path)));
    std::filesystem::remove(path);
    // The floor: the identifiers kept, alone in a hash set.
    std::unordered_set<std::string> ids;
    std::vector<ahu::metrics::TerminalRow> rows;
    for (size_t s = 0; s < TerminalTable::kShards; ++s) {
      rows.clear();
      table.CopyShard(s, rows);
      for (auto& r : rows) ids.insert(std::move(r.id));
    }
    rows = {};
    const size_t withIds = HeapInUse();
    kept.push_back(static_cast<double>(table.Known()));
    counted.push_back(static_cast<double>(table.Bytes()));
    heap.push_back(static_cast<double>(after - before));
    floor.push_back(static_cast<double>(withIds - after));
    std::printf(
        "run %d: %zu units kept, %.1f MiB counted, %.1f MiB of heap in use (the "
        "identifiers alone %.1f MiB), the saved list %.1f MB\n",
        run + 1, table.Known(), counted.back() / (1 << 20), heap.back() / (1 << 20),
        floor.back() / (1 << 20), file.back() / 1e6);
  }
  std::filesystem::remove_all(dir);
  std::printf("after %zu strangers, against a bound of %zu MiB:\n", strangers, maxBytes >> 20);
  Print("units kept", kept, "");
  Print("their bytes as the table counts them", counted, "MiB", 1.0 / (1 << 20));
  Print("the heap in use by the table", heap, "MiB", 1.0 / (1 << 20));
  Print("the kept identifiers alone, in a hash set (the floor)", floor, "MiB", 1.0 / (1 << 20));
  Print("the saved list (known-units.jsonl)", file, "MB", 1e-6);
  return 0;
}

int Serve(size_t units) {
  TerminalTable table({.maxUnits = std::max<size_t>(units, 1)});
  std::vector<TerminalHandle> online;
  Fill(table, units, online);
  // The poll rate of that many units (one every 10 s each), on a thread of its own.
  std::atomic<bool> stop{false};
  std::thread polls([&] {
    size_t next = 0;
    // With no unit online the thread ends at once, which also keeps the modulo below from dividing
    // by zero.
    while (!stop && !online.empty()) {
      const auto now = std::chrono::system_clock::now();
      // A hundredth of the units every 100 ms comes round in about 10 s: 96,000 online make 960
      // polls a turn. Fewer than 100 still get one poll a turn, so each is polled more often than
      // that.
      for (size_t i = 0; i < std::max<size_t>(1, online.size() / 100); ++i) {
        online[next].Poll(next % 100 == 7 ? PollOutcome::Timeout : PollOutcome::Ok, now,
                          "no answer within 5000 ms");
        next = (next + 1) % online.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  {
    Endpoint endpoint(table);
    std::printf("listening %u\n", endpoint.Port());
    // Into a pipe, stdout is buffered in full, and a reader waiting for the port would not see the
    // line without this.
    std::fflush(stdout);
    char c;
    // Blocks until end of input or an error; the bytes themselves are ignored.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
  }
  // The endpoint is already gone here. The thread uses the handles and the table, so it must be
  // joined before they are destroyed; it notices the flag after its current sleep, about 100 ms at
  // most.
  stop = true;
  polls.join();
  return 0;
}

}  // namespace statusbench
