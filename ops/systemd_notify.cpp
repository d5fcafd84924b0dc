/*
 * Reports the gateway's state to systemd from a timer on the io_context. Each turn asks the
 * sources for the current state, lets NotifyRules decide what is worth saying, and hands a message
 * that is not empty to Sender, whose own thread makes the call that may block. The timer is armed
 * again after each turn until the destructor cancels it. Only the sender's queue has a lock; the
 * rules and the timer have none, so turns must stay on the io_context's thread.
 */
#include "ops/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/tcp/timer.h"

namespace ahu::ops {

std::string NotifyRules::Next(const NotifyInput& in) {
  std::string message;
  // Latched: a listener that closes later neither withdraws READY=1 nor causes a second one.
  if (!ready_ && in.listenerOpen) {
    ready_ = true;
    message += "READY=1\n";
  }
  // A status seen before readiness is not stored, so it still counts as changed at the turn that
  // becomes ready. That turn may give "READY=1\nSTATUS=a\nWATCHDOG=1".
  if (ready_ && in.status != status_) {
    status_ = in.status;
    message += "STATUS=" + status_ + "\n";
  }
  if (watchdog_ && in.threadsTurned) message += "WATCHDOG=1\n";
  if (!message.empty()) message.pop_back();
  return message;
}

namespace {

// Sends the messages in order on a thread of its own: sd_notify is a datagram to a socket
// of systemd's, which may block while its queue is full, and no io thread may wait; the
// blocking pool will not do either, as an HTTP exchange there may hold it for 30 s, longer
// than a watchdog ping may wait.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  void Send(std::string message) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(message));
    if (!started_) {
      started_ = true;
      // The thread keeps the sender while it runs, and ends after Stop.
      std::thread([self = shared_from_this()] { self->Run(); }).detach();
    }
    ready_.notify_one();
  }

  // What is queued still goes out; then the thread ends.
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ready_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      // Reached with an empty queue only when stopping, so messages queued before Stop are sent
      // first.
      if (queue_.empty()) return;
      std::string message = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while sending, so that Send on the io thread never waits for a full socket.
      lock.unlock();
      (void)sd_notify(0, message.c_str());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool started_ = false;
  bool stopping_ = false;
};

}  // namespace

struct SystemdNotifier::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, NotifySources sources, NotifyTimings timings,
       std::chrono::microseconds watchdog)
      : sources(std::move(sources)),
        timings(timings),
        watchdog(watchdog),
        rules(watchdog.count() > 0),
        timer(io.get_executor()) {}

  // Half the watchdog period leaves room for a late turn: a watchdog of 6 s gives 3 s, while one
  // of 30 s leaves the default 5 s. The floor of 1 ms keeps a tiny watchdog from rounding to 0 and
  // making the timer fire without pause.
  std::chrono::milliseconds Period() const {
    std::chrono::milliseconds period = timings.statusEvery;
    if (watchdog.count() > 0) {
      period =
          std::min(period, std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2));
    }
    return std::max(period, std::chrono::milliseconds(1));
  }

  std::chrono::milliseconds StalledAfter() const {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog),
                    std::chrono::milliseconds(2'000));
  }

  void Turn() {
    NotifyInput in;
    // A missing listenerOpen counts as closed, so READY=1 is never sent; a missing threadsTurned
    // counts as turned.
    in.listenerOpen = sources.listenerOpen && sources.listenerOpen();
    if (sources.status) in.status = sources.status();
    in.threadsTurned = !sources.threadsTurned || sources.threadsTurned(StalledAfter());
    std::string message = rules.Next(in);
    if (!message.empty()) sender->Send(std::move(message));
  }

  void Arm() {
    timer.expires_after(Period());
    // The handler owns a reference, so Impl outlives the notifier until a cancelled wait has been
    // delivered; the error then ends the chain.
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->Turn();
      self->Arm();
    });
  }

  NotifySources sources;
  NotifyTimings timings;
  std::chrono::microseconds watchdog;
  NotifyRules rules;
  tcp::Timer timer;
  std::shared_ptr<Sender> sender = std::make_shared<Sender>();
};

std::unique_ptr<SystemdNotifier> SystemdNotifier::FromEnvironment(asio::io_context& io,
                                                                  NotifySources sources,
                                                                  NotifyTimings timings) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  uint64_t usec = 0;
  // Zero means no watchdog for this process and a negative value an error; both leave it off.
  if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
  return std::unique_ptr<SystemdNotifier>(new SystemdNotifier(
      io, std::move(sources), timings, std::chrono::microseconds(static_cast<int64_t>(usec))));
}

SystemdNotifier::SystemdNotifier(asio::io_context& io, NotifySources sources, NotifyTimings timings,
                                 std::chrono::microseconds watchdog)
    : impl_(std::make_shared<Impl>(io, std::move(sources), timings, watchdog)) {}

SystemdNotifier::~SystemdNotifier() {
  impl_->timer.cancel();
  impl_->sender->Stop();
}

void SystemdNotifier::Start() {
  impl_->Turn();
  impl_->Arm();
}

void SystemdNotifier::Turn() { impl_->Turn(); }

std::chrono::microseconds SystemdNotifier::WatchdogPeriod() const { return impl_->watchdog; }

std::chrono::milliseconds SystemdNotifier::StalledAfter() const { return impl_->StalledAfter(); }

}  // namespace ahu::ops
