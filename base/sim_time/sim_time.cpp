/*
 * Keeps the pending waits of simulated timers and completes them when the simulated clock is
 * moved, not when real time passes. Each service holds its own waits under its own mutex, and a
 * process-wide registry lists the services so that one call can search or advance them together. A
 * wait enters through Add and leaves by cancellation, by falling due in AdvanceTo, or by shutdown,
 * which destroys it uncompleted. Waits are taken out under the lock and completed after it is
 * released.
 */
#include <algorithm>
#include <mutex>

#include "base/async/blocking.h"
#include "base/sim_time/timer.h"

namespace ahu::sim {
namespace {

// Lock order: `mu` first, then a service's `mu_`, as Next and AdvanceTo do. Taking them the other
// way round could deadlock.
struct Registry {
  std::mutex mu;
  std::vector<SimTimerService*> services;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

SimTimerService::SimTimerService(asio::execution_context& context)
    : asio::execution_context::service(context) {
  SimTimers::Register(this);
}

SimTimerService::~SimTimerService() { SimTimers::Unregister(this); }

void SimTimerService::shutdown() {
  // The io_context is going: its waits are destroyed without being completed, as Asio
  // does with everything still queued. Outside the lock: a handler's destruction may
  // destroy timers, which come back here.
  std::vector<Pending> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(pending_);
  }
}

void SimTimerService::Add(const void* timer, SimClock::time_point expiry,
                          std::unique_ptr<SimWait> wait) {
  // A wait already due never enters `pending_`. Complete posts the handler, so it does not run
  // inside this call.
  if (expiry <= SimClock::now()) {
    wait->Complete(asio::error_code{});
    return;
  }
  std::lock_guard lock(mu_);
  pending_.push_back(Pending{timer, expiry, next_++, std::move(wait)});
}

std::vector<std::unique_ptr<SimWait>> SimTimerService::takeIf(auto&& pick) {
  std::vector<Pending> taken;
  {
    std::lock_guard lock(mu_);
    // The predicate is negated so that the picked waits gather at the tail, where they can be
    // moved out and erased in one piece.
    auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                       [&](const Pending& p) { return !pick(p); });
    std::move(split, pending_.end(), std::back_inserter(taken));
    pending_.erase(split, pending_.end());
  }
  // Expiry decides, then order of arrival: (expiry 5, order 2), (3, 7), (5, 1) come out as (3, 7),
  // (5, 1), (5, 2).
  std::sort(taken.begin(), taken.end(), [](const Pending& a, const Pending& b) {
    return a.expiry != b.expiry ? a.expiry < b.expiry : a.order < b.order;
  });
  std::vector<std::unique_ptr<SimWait>> waits;
  for (auto& p : taken) waits.push_back(std::move(p.wait));
  return waits;
}

std::size_t SimTimerService::Cancel(const void* timer) {
  auto waits = takeIf([timer](const Pending& p) { return p.timer == timer; });
  for (auto& wait : waits) wait->Complete(asio::error::operation_aborted);
  return waits.size();
}

void SimTimerService::CancelWait(uint64_t id) {
  auto waits = takeIf([id](const Pending& p) { return p.wait->id == id; });
  for (auto& w : waits) w->Complete(asio::error::operation_aborted);
}

void SimTimerService::Move(const void* from, const void* to) {
  std::lock_guard lock(mu_);
  for (Pending& p : pending_) {
    // Only the key changes; expiry and order stay, so a moved timer's waits keep their turn.
    if (p.timer == from) p.timer = to;
  }
}

std::optional<SimClock::time_point> SimTimerService::Earliest() const {
  std::lock_guard lock(mu_);
  std::optional<SimClock::time_point> earliest;
  for (const Pending& p : pending_) {
    if (p.expiry == SimClock::time_point::max()) continue;  // a wake-up, not a deadline
    if (!earliest || p.expiry < *earliest) earliest = p.expiry;
  }
  return earliest;
}

std::vector<std::unique_ptr<SimWait>> SimTimerService::TakeDue(SimClock::time_point now) {
  return takeIf([now](const Pending& p) { return p.expiry <= now; });
}

void SimTimers::Register(SimTimerService* service) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.services.push_back(service);
}

void SimTimers::Unregister(SimTimerService* service) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::erase(r.services, service);
}

std::optional<SimClock::time_point> SimTimers::Next() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::optional<SimClock::time_point> next;
  for (SimTimerService* service : r.services) {
    const auto earliest = service->Earliest();
    if (earliest && (!next || *earliest < *next)) next = earliest;
  }
  return next;
}

std::size_t SimTimers::AdvanceTo(SimClock::time_point t) {
  auto& ticks = SimClock::Ticks();
  SimClock::rep now = ticks.load(std::memory_order_acquire);
  // A failed exchange reloads `now`. With t = 50 and now = 30, if another thread sets 60 first,
  // the loop ends and the clock stays at 60.
  while (
      t.time_since_epoch().count() > now &&
      !ticks.compare_exchange_weak(now, t.time_since_epoch().count(), std::memory_order_acq_rel)) {
  }
  std::vector<std::unique_ptr<SimWait>> due;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    // Read again because the clock may already be past `t`.
    const SimClock::time_point at = SimClock::now();
    for (SimTimerService* service : r.services) {
      auto waits = service->TakeDue(at);
      // Sorted within each service only; services follow one another in order of registration.
      std::move(waits.begin(), waits.end(), std::back_inserter(due));
    }
  }
  for (auto& wait : due) wait->Complete(asio::error_code{});
  return due.size();
}

bool InFlight();  // in_flight.cpp

bool SimTimers::InFlight() { return sim::InFlight() || async::WorkUnderWay() > 0; }

}  // namespace ahu::sim
