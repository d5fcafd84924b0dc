// What the uplink store costs: appends at 20,000 a second with the broker down (nothing
// removed) and up (each message removed 20 ms, or 1 ms, after it was appended, as an
// acknowledgement would), the most it sustains, disk bytes per message, and the drain of
// a 10-minute backlog at 10,000 units. Each figure is the median of 3 runs with the
// minimum and maximum, and its yardstick from the same run: the same appends copied into
// a vector (the least an io thread could pay), and raw SQLite inserts of the same batches
// without the store (the least the writer thread could pay).
//
// Usage: store-bench [--dir DIR] [--seconds S] [--rate R] [--backlog N]
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/store/store.h"
#include "schema/status.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ahu::store::Store;

struct Args {
  std::string dir;
  double seconds = 5;
  int rate = 20'000;
  uint64_t backlog = 600'000;  // 10 minutes of 10,000 units reporting every 10 s
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bytes this process has handed to write(2) so far.
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// A devSend status report as the gateway publishes it, with the keys of the status
// record; the sub-device id is padded so that the whole is `size` bytes (if it can be).
std::string DevSend(uint64_t n, std::size_t size = 600) {
  std::string params;
  for (std::string_view k : ahu::schema::kStatusKeys) {
    params += std::string(params.empty() ? "" : ",") + "\"" + std::string(k) +
              "\":" + std::to_string((n * 7 + k.size()) % 1000);
  }
  const std::string tail =
      R"(","deviceCode":"GW-000123","timestamp":1718000000,"data":{"cmd":"status","params":{)" +
      params + "}}}";
  const std::string head = R"({"action":"devSend","msgId":1,"subDeviceId":")";
  std::string id = "8612345678" + std::to_string(10000 + n % 90000);
  if (head.size() + id.size() + tail.size() < size) {
    id.append(size - head.size() - id.size() - tail.size(), 'A');
  }
  return head + id + tail;
}

struct Figure {
  std::vector<double> runs;
  void Add(double v) { runs.push_back(v); }
  double Median() const {
    std::vector<double> v = runs;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double Min() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
  double Max() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
};

void Print(const char* label, const Figure& f, const char* unit, int decimals = 2) {
  std::printf("  %-46s %10.*f %s  [%.*f .. %.*f]\n", label, decimals, f.Median(), unit, decimals,
              f.Min(), decimals, f.Max());
}

struct Opened {
  std::unique_ptr<Store> store;
  std::atomic<uint64_t>* committed;
};

// A store in a fresh directory; commits are counted on the writer thread.
std::unique_ptr<Store> OpenStore(const fs::path& dir, std::atomic<uint64_t>& committed) {
  ahu::store::Options o;
  o.dir = dir.string();
  o.onCommitted = [&committed](uint64_t upTo) { committed.store(upTo); };
  auto opened = Store::Open(std::move(o));  // no post: completions run on the writer
  if (!opened.store) {
    std::fprintf(stderr, "store-bench: %s\n", opened.error.c_str());
    std::exit(1);
  }
  return std::move(opened.store);
}

struct PacedResult {
  double callerUs = 0;       // CPU per append on the calling thread
  double writerUs = 0;       // CPU per message on the writer thread
  double lagMs = 0;          // from the last append to its commit
  double vectorUs = 0;       // the yardstick: the same appends into a vector
  double bytesPerHeld = 0;   // pages in use per message held (broker down)
  double writtenPerMsg = 0;  // bytes handed to write(2) per message
  double writtenShare = 0;   // of the messages appended, those written to disk
};

// `rate` appends a second for `seconds`, in ticks of a millisecond; with `ackAfter`, each
// message is removed that long after it was appended.
PacedResult Paced(const Args& args, const fs::path& dir,
                  std::optional<std::chrono::milliseconds> ackAfter) {
  fs::remove_all(dir);
  std::atomic<uint64_t> committed{0};
  auto store = OpenStore(dir, committed);
  const int perTick = args.rate / 1000;
  const auto ticks = static_cast<int>(args.seconds * 1000);
  std::vector<std::string> payloads;
  for (int i = 0; i < 1000; ++i) payloads.push_back(DevSend(static_cast<uint64_t>(i)));

  std::deque<std::pair<Clock::time_point, uint64_t>> acks;
  double callerCpu = 0;
  const uint64_t wroteBefore = BytesWritten();
  const double writerBefore = std::chrono::duration<double>(store->WriterCpuTime()).count();
  const auto start = Clock::now();
  uint64_t n = 0;
  uint64_t lastId = 0;
  for (int tick = 0; tick < ticks; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    const double t0 = ThreadCpuSeconds();
    for (int i = 0; i < perTick; ++i, ++n) {
      lastId = store->Append("s", payloads[n % payloads.size()], 1).id;
      if (ackAfter) acks.emplace_back(Clock::now() + *ackAfter, lastId);
    }
    while (!acks.empty() && acks.front().first <= Clock::now()) {
      store->Remove(acks.front().second);
      acks.pop_front();
    }
    callerCpu += ThreadCpuSeconds() - t0;
  }
  const auto lastAppend = Clock::now();
  while (committed.load() < lastId) std::this_thread::sleep_for(std::chrono::microseconds(100));
  PacedResult r;
  r.lagMs = std::chrono::duration<double, std::milli>(Clock::now() - lastAppend).count();
  r.callerUs = callerCpu / static_cast<double>(n) * 1e6;
  r.writerUs = (std::chrono::duration<double>(store->WriterCpuTime()).count() - writerBefore) /
               static_cast<double>(n) * 1e6;
  const auto stats = store->GetStats();
  r.bytesPerHeld = stats.messages ? static_cast<double>(stats.bytes) / stats.messages : 0;
  r.writtenShare = static_cast<double>(stats.written) / static_cast<double>(stats.appended) * 100;
  store.reset();  // the last checkpoint is part of the cost
  r.writtenPerMsg = static_cast<double>(BytesWritten() - wroteBefore) / static_cast<double>(n);

  // Yardstick: the same calls copying into a vector, with the same ticks.
  std::vector<std::string> sink;
  sink.reserve(n);
  double vectorCpu = 0;
  for (uint64_t i = 0; i < n; i += perTick) {
    const double t0 = ThreadCpuSeconds();
    for (int k = 0; k < perTick; ++k) sink.push_back(payloads[(i + k) % payloads.size()]);
    vectorCpu += ThreadCpuSeconds() - t0;
  }
  r.vectorUs = vectorCpu / static_cast<double>(n) * 1e6;
  return r;
}

// Raw SQLite, no store: the same schema and settings, `perTransaction` inserts in each
// transaction (what the store's batches hold at this rate), `n` in all; with
// `deleteLag`, each transaction also deletes, as one range, what was inserted that many
// transactions before. CPU per message.
double RawInserts(const fs::path& dir, uint64_t n, int perTransaction, int deleteLag) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir / "raw.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE uplink(id INTEGER PRIMARY KEY, topic TEXT NOT NULL, qos INTEGER NOT "
               "NULL, payload BLOB NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO uplink(id, topic, qos, payload) VALUES(?, ?, ?, ?)", -1,
                     &insert, nullptr);
  sqlite3_stmt* erase = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM uplink WHERE id BETWEEN ? AND ?", -1, &erase, nullptr);
  std::vector<std::string> payloads;
  for (int i = 0; i < 1000; ++i) payloads.push_back(DevSend(static_cast<uint64_t>(i)));
  const double t0 = ThreadCpuSeconds();
  for (uint64_t id = 1; id <= n;) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < perTransaction && id <= n; ++k, ++id) {
      const std::string& p = payloads[id % payloads.size()];
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_text(insert, 2, "s", 1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 3, 1);
      sqlite3_bind_blob(insert, 4, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    if (deleteLag > 0 && id > static_cast<uint64_t>(perTransaction) * (deleteLag + 1)) {
      const uint64_t last = id - 1 - static_cast<uint64_t>(perTransaction) * deleteLag;
      sqlite3_bind_int64(erase, 1, static_cast<sqlite3_int64>(last + 1 - perTransaction));
      sqlite3_bind_int64(erase, 2, static_cast<sqlite3_int64>(last));
      sqlite3_step(erase);
      sqlite3_reset(erase);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double cpu = ThreadCpuSeconds() - t0;
  sqlite3_finalize(erase);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return cpu / static_cast<double>(n) * 1e6;
}

// Appends `n` at once and waits until all are committed: messages per second.
double Sustained(const fs::path& dir, uint64_t n) {
  fs::remove_all(dir);
  std::atomic<uint64_t> committed{0};
  auto store = OpenStore(dir, committed);
  const std::string payload = DevSend(1);
  const auto start = Clock::now();
  uint64_t last = 0;
  for (uint64_t i = 0; i < n; ++i) last = store->Append("s", payload, 1).id;
  while (committed.load() < last) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct DrainResult {
  double openSeconds = 0;
  double perSecond = 0;
};

// A backlog of `n` messages, reopened (with its check), then read 256 at a time and
// each batch removed as if acknowledged, as fast as the store answers.
DrainResult Drain(const fs::path& dir, uint64_t n) {
  fs::remove_all(dir);
  std::atomic<uint64_t> committed{0};
  {
    auto store = OpenStore(dir, committed);
    const std::string payload = DevSend(1);
    // In steps, so that no more waits in memory than the store lets wait.
    for (uint64_t i = 1; i <= n; ++i) {
      store->Append("s", payload, 1);
      if (i % 50'000 == 0) {
        while (committed.load() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  DrainResult r;
  const auto openStart = Clock::now();
  auto store = OpenStore(dir, committed);
  r.openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
  const auto start = Clock::now();
  uint64_t after = 0;
  uint64_t drained = 0;
  for (;;) {
    std::atomic<bool> done{false};
    ahu::store::ReadResult result;
    store->Read(after, 256, [&](ahu::store::ReadResult got) {
      result = std::move(got);
      done.store(true);
    });
    while (!done.load()) std::this_thread::yield();
    for (const auto& m : result.messages) store->Remove(m.id);
    drained += result.messages.size();
    if (result.messages.size() < 256) break;
    after = result.messages.back().id;
  }
  store.reset();  // the last removals committed
  r.perSecond =
      static_cast<double>(drained) / std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dir")
      args.dir = argv[i + 1];
    else if (key == "--seconds")
      args.seconds = std::atof(argv[i + 1]);
    else if (key == "--rate")
      args.rate = std::atoi(argv[i + 1]);
    else if (key == "--backlog")
      args.backlog = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr,
                   "usage: store-bench [--dir DIR] [--seconds S] [--rate R] [--backlog N]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path root;
  if (args.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    root = pattern;
  } else {
    root = args.dir;
  }
  double load[3] = {};
  getloadavg(load, 3);
  std::printf(
      "store-bench: devSend payload %zu bytes, in %s; medians of 3 runs [min .. max]\n"
      "machine: %u CPUs, load %.1f %.1f %.1f (shared with other work: figures vary)\n",
      DevSend(1).size(), root.c_str(), std::thread::hardware_concurrency(), load[0], load[1],
      load[2]);

  const uint64_t paced = static_cast<uint64_t>(args.seconds * args.rate);
  struct Mode {
    const char* title;
    std::optional<std::chrono::milliseconds> ackAfter;
  };
  for (const Mode& mode :
       {Mode{"broker down: nothing removed", std::nullopt},
        Mode{"broker up: each removed 20 ms after it was appended", std::chrono::milliseconds(20)},
        Mode{"broker up: each removed 1 ms after it was appended", std::chrono::milliseconds(1)}}) {
    Figure caller, vec, writer, raw, lag, held, written, share;
    for (int run = 0; run < 3; ++run) {
      const PacedResult r = Paced(args, root / "paced", mode.ackAfter);
      caller.Add(r.callerUs);
      vec.Add(r.vectorUs);
      writer.Add(r.writerUs);
      lag.Add(r.lagMs);
      held.Add(r.bytesPerHeld);
      written.Add(r.writtenPerMsg);
      share.Add(r.writtenShare);
      // The store's batches at this rate: one per 2 ms; deletes 20 ms later.
      raw.Add(
          RawInserts(root / "raw", paced, std::max(1, args.rate / 500), mode.ackAfter ? 10 : 0));
    }
    std::printf("%d appends a second for %.0f s, %s\n", args.rate, args.seconds, mode.title);
    Print("io-thread CPU per append", caller, "us");
    Print("  yardstick: the same copies into a vector", vec, "us");
    Print("writer-thread CPU per message", writer, "us");
    Print(mode.ackAfter ? "  yardstick: raw SQLite inserts and deletes"
                        : "  yardstick: raw SQLite inserts, same batches",
          raw, "us");
    Print("last commit after the last append", lag, "ms");
    if (!mode.ackAfter) Print("disk bytes per message held (pages in use)", held, "B", 0);
    Print("bytes written per message (log, checkpoints)", written, "B", 0);
    Print("messages written to disk (removed before: never)", share, "%", 0);
  }

  Figure sustained;
  for (int run = 0; run < 3; ++run) sustained.Add(Sustained(root / "sustained", 200'000));
  std::printf("most the writer sustains (200,000 appended at once, broker down)\n");
  Print("messages committed per second", sustained, "/s", 0);

  Figure open, drain;
  for (int run = 0; run < 3; ++run) {
    const DrainResult r = Drain(root / "drain", args.backlog);
    open.Add(r.openSeconds);
    drain.Add(r.perSecond);
  }
  std::printf(
      "a backlog of %llu messages (10 min of 10,000 units), read 256 at a time and removed\n",
      static_cast<unsigned long long>(args.backlog));
  Print("opening it (with its check)", open, "s", 3);
  Print("messages drained per second (the store alone)", drain, "/s", 0);

  if (args.dir.empty()) fs::remove_all(root);
  return 0;
}
