#pragma once
// tcp::Timer on simulated time (see clock.h): a timer with the interface of Asio's
// basic_waitable_timer whose waits are kept by a service of their io_context and completed
// when the simulated clock reaches their expiry (SimTimers::AdvanceTo), never by the
// passing of real time. As with Asio's own timers: a wait completes on the handler's
// executor, with operation_aborted when the timer is cancelled, set to a new expiry or
// destroyed, or when the handler's cancellation slot is emitted; a pending wait keeps its
// io_context's run() going; a timer is used from its executor's thread only. The service
// and the clock are safe to move from any thread.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/sim_time/clock.h"

namespace ahu::sim {

// One wait on a simulated timer: its handler, until the wait completes.
class SimWait {
 public:
  virtual ~SimWait() = default;
  // Hands `ec` to the handler, on the handler's executor (never inline).
  virtual void Complete(const asio::error_code& ec) = 0;
  // Names the wait for a cancellation that may come after it has completed.
  const uint64_t id = NextId();

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
};

template <class Handler>
class SimWaitOf final : public SimWait {
 public:
  SimWaitOf(Handler handler, const asio::io_context::executor_type& ex)
      : handler_(std::move(handler)), work_(ex) {}

  void Complete(const asio::error_code& ec) override {
    auto ex = asio::get_associated_executor(handler_, work_.get_executor());
    asio::post(ex, [handler = std::move(handler_), ec, work = std::move(work_)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// The pending waits of one io_context's simulated timers.
class SimTimerService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit SimTimerService(asio::execution_context& context);
  ~SimTimerService() override;

  // A wait of `timer` until `expiry`; one that is due already completes at once.
  void Add(const void* timer, SimClock::time_point expiry, std::unique_ptr<SimWait> wait);
  // Ends every wait of `timer` with operation_aborted; how many there were.
  std::size_t Cancel(const void* timer);
  // Ends one wait (per-operation cancellation); nothing when it has completed already.
  void CancelWait(uint64_t id);
  // The waits of timer `from` now belong to `to` (a timer that moved).
  void Move(const void* from, const void* to);

  // The earliest expiry among the waits (none when every wait is for time_point::max()).
  std::optional<SimClock::time_point> Earliest() const;
  // Takes the waits that are due at `now`, earliest first.
  std::vector<std::unique_ptr<SimWait>> TakeDue(SimClock::time_point now);

 private:
  struct Pending {
    const void* timer;
    SimClock::time_point expiry;
    uint64_t order;  // waits due at the same time complete in the order they began
    std::unique_ptr<SimWait> wait;
  };

  void shutdown() override;
  std::vector<std::unique_ptr<SimWait>> takeIf(auto&& pick);

  mutable std::mutex mu_;
  std::vector<Pending> pending_;
  uint64_t next_ = 0;
};

// The simulated time of every io_context of the process.
class SimTimers {
 public:
  // The earliest expiry of any pending wait, in any io_context.
  static std::optional<SimClock::time_point> Next();
  // Moves the clock to `t` (never back) and completes every wait that is due then.
  // Returns how many waits completed.
  static std::size_t AdvanceTo(SimClock::time_point t);
  static std::size_t Advance(SimClock::duration d) { return AdvanceTo(SimClock::now() + d); }

  // Whether something that takes no simulated time is still on its way to an io_context:
  // a TCP segment between the process's sockets (data, a connection request, an end of
  // stream or a reset), work under way off the io threads (async::WorkUnderWay: an HTTP
  // exchange, the store's writer), or the work of another thread (Asio resolves names on
  // one).
  // Between the sockets of one process on loopback a segment is usually delivered within
  // the system call that sent it, but on a busy machine the kernel may hand that work to
  // a thread of its own.
  static bool InFlight();

 private:
  friend class SimTimerService;
  static void Register(SimTimerService* service);
  static void Unregister(SimTimerService* service);
};

}  // namespace ahu::sim

namespace asio {

template <>
class basic_waitable_timer<ahu::sim::SimClock, wait_traits<ahu::sim::SimClock>,
                           io_context::executor_type> {
 public:
  using executor_type = io_context::executor_type;
  using clock_type = ahu::sim::SimClock;
  using duration = clock_type::duration;
  using time_point = clock_type::time_point;
  using traits_type = wait_traits<clock_type>;

  explicit basic_waitable_timer(const executor_type& ex)
      : ex_(ex),
        service_(&use_service<ahu::sim::SimTimerService>(
            static_cast<execution_context&>(ex.context()))) {}
  basic_waitable_timer(const executor_type& ex, const time_point& expiry)
      : basic_waitable_timer(ex) {
    expiry_ = expiry;
  }
  basic_waitable_timer(const executor_type& ex, const duration& after) : basic_waitable_timer(ex) {
    expires_after(after);
  }
  explicit basic_waitable_timer(io_context& io) : basic_waitable_timer(io.get_executor()) {}
  basic_waitable_timer(io_context& io, const duration& after)
      : basic_waitable_timer(io.get_executor(), after) {}

  // A timer that moves takes its pending waits along, as Asio's does.
  basic_waitable_timer(basic_waitable_timer&& other) noexcept
      : ex_(other.ex_), service_(other.service_), expiry_(other.expiry_) {
    service_->Move(&other, this);
  }
  basic_waitable_timer& operator=(basic_waitable_timer&& other) noexcept {
    if (this == &other) return *this;
    service_->Cancel(this);
    ex_ = other.ex_;
    service_ = other.service_;
    expiry_ = other.expiry_;
    service_->Move(&other, this);
    return *this;
  }
  ~basic_waitable_timer() { service_->Cancel(this); }

  executor_type get_executor() const noexcept { return ex_; }

  std::size_t cancel() { return service_->Cancel(this); }

  std::size_t expires_at(const time_point& expiry) {
    const std::size_t cancelled = cancel();
    expiry_ = expiry;
    return cancelled;
  }

  std::size_t expires_after(const duration& after) {
    const time_point now = clock_type::now();
    return expires_at(after > time_point::max() - now ? time_point::max() : now + after);
  }

  time_point expiry() const { return expiry_; }

  template <class Token>
  auto async_wait(Token&& token) {
    return async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          auto slot = get_associated_cancellation_slot(handler);
          auto wait = std::make_unique<ahu::sim::SimWaitOf<Handler>>(std::move(handler), ex_);
          if (slot.is_connected()) {
            slot.assign([service = service_, id = wait->id](cancellation_type type) {
              if (type != cancellation_type::none) service->CancelWait(id);
            });
          }
          service_->Add(this, expiry_, std::move(wait));
        },
        token);
  }

 private:
  executor_type ex_;
  ahu::sim::SimTimerService* service_;
  time_point expiry_{};
};

}  // namespace asio
