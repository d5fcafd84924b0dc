#pragma once
// The units the gateway knows, kept across a restart in the store directory
// (Nimbra.StoreDir) when there is one: saved every few minutes and at shutdown, read
// back at start-up. Without a store directory the list starts empty at every start.
//
// The file holds one JSON object per line: first {"saved_at":MS,"units":N}, then one per
// unit, its identifier percent-encoded ("key": any bytes, exactly). A unit that was online
// when the file was saved is read back offline, gone at the time of the save with the
// reason "shutdown": after an orderly stop that is when it went; after a crash, at most
// one save interval before. Damaged lines are skipped and counted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "metrics/terminals.h"

namespace ahu::ops {

// "known-units.jsonl" in the store directory.
std::filesystem::path KnownUnitsPath(const std::string& storeDir);

// Writes every unit of `table` to `path`, through a temporary file beside it that is
// flushed to disk and then renamed over it, so that a crash leaves the old file or the new.
Error SaveKnownUnits(const metrics::TerminalTable& table, const std::filesystem::path& path,
                     metrics::WallTime now = std::chrono::system_clock::now());

struct LoadedUnits {
  size_t units = 0;    // restored
  size_t skipped = 0;  // lines that could not be read
  Error err;           // the file could not be opened (a missing file is no error)
};

// Restores the units of a saved file into `table`, oldest close first, before any session
// has opened.
LoadedUnits LoadKnownUnits(metrics::TerminalTable& table, const std::filesystem::path& path);

// Saves the table every `interval` on a thread of its own (blocking work off the io
// threads), and when asked; failures are logged, at most one record per failure in a row.
class KnownUnitsSaver {
 public:
  KnownUnitsSaver(const metrics::TerminalTable& table, std::filesystem::path path,
                  std::chrono::seconds interval = std::chrono::minutes(5));
  ~KnownUnitsSaver();  // stops the thread; saves nothing more
  KnownUnitsSaver(const KnownUnitsSaver&) = delete;
  KnownUnitsSaver& operator=(const KnownUnitsSaver&) = delete;

  // Saves now, on the caller's thread (at shutdown), and waits for it.
  void SaveNow();

 private:
  void run();
  void save();

  const metrics::TerminalTable& table_;
  const std::filesystem::path path_;
  const std::chrono::seconds interval_;
  std::mutex mutex_;  // one save at a time; guards stop_ and failing_
  std::condition_variable wake_;
  bool stop_ = false;
  bool failing_ = false;
  std::thread thread_;
};

}  // namespace ahu::ops
