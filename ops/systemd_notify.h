#pragma once
// Telling systemd how the gateway is (sd_notify(3), for a unit of Type=notify): READY=1
// once the terminal listener is open, STATUS= with the terminals and the MQTT session,
// and WATCHDOG=1 every half watchdog period while every io thread turns. Without
// NOTIFY_SOCKET in the environment there is no notifier and nothing is sent.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace ahu::ops {

// What the notifier reads at each turn.
struct NotifyInput {
  bool listenerOpen = false;  // READY=1 waits for it
  std::string status;         // the STATUS= line
  bool threadsTurned = true;  // every io thread has turned within the watchdog's period
};

// The messages, decided without I/O: READY=1 at the first turn that finds the listener
// open, with the status; after it STATUS= whenever the status changed; with the watchdog
// on, WATCHDOG=1 at every turn whose threads have all turned (before READY=1 too, as the
// watchdog runs from the start). Assignments of one turn go in one message, one per line.
class NotifyRules {
 public:
  explicit NotifyRules(bool watchdog) : watchdog_(watchdog) {}
  // The message for this turn; empty when there is nothing to say.
  std::string Next(const NotifyInput& in);
  bool Ready() const { return ready_; }

 private:
  bool watchdog_;
  bool ready_ = false;
  std::string status_;
};

struct NotifySources {
  std::function<bool()> listenerOpen;
  std::function<std::string()> status;
  // Whether every io thread has turned within `maxAge`; empty: the notifier's own thread
  // is the only one, and it turns if it runs at all.
  std::function<bool(std::chrono::milliseconds maxAge)> threadsTurned;
};

struct NotifyTimings {
  std::chrono::milliseconds statusEvery{5'000};  // how often STATUS= is brought up to date
};

class SystemdNotifier {
 public:
  // A notifier when NOTIFY_SOCKET is set, else null. WATCHDOG_USEC (for this process, as
  // WATCHDOG_PID says) turns the watchdog on.
  static std::unique_ptr<SystemdNotifier> FromEnvironment(asio::io_context& io,
                                                          NotifySources sources,
                                                          NotifyTimings timings = {});
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // Turns on the io_context's thread from now on: every statusEvery, and every half
  // watchdog period when that is shorter. The first turn is at once.
  void Start();
  // A turn now, on the io thread (say, once the listener has opened).
  void Turn();

  // Zero without a watchdog.
  std::chrono::microseconds WatchdogPeriod() const;
  // The age beyond which an io thread counts as held up: the watchdog period, at least 2 s
  // (the io threads note the time once a second).
  std::chrono::milliseconds StalledAfter() const;

 private:
  struct Impl;
  SystemdNotifier(asio::io_context& io, NotifySources sources, NotifyTimings timings,
                  std::chrono::microseconds watchdog);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ahu::ops
