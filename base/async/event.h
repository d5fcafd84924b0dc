#pragma once
// A fire-once signal without data. Any number of coroutines may wait on it; firing wakes
// them all, and every later wait returns at once. Use it only from the io thread.
//
// The timer that waiters sleep on is made by the first wait: many events (one per
// terminal session) are only ever fired and tested, and a timer each would cost more
// than a hundred bytes per session for nothing.
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace ahu::async {

class OneShotEvent {
 public:
  OneShotEvent() = default;

  // Fires the signal; true only for the call that actually fired it.
  bool Fire() {
    if (fired_) return false;
    fired_ = true;
    if (timer_) timer_->cancel();
    return true;
  }

  bool Fired() const noexcept { return fired_; }

  // Completes when the signal has fired. Per-operation cancellation (for example the
  // losing side of an awaitable `||`) ends the wait early.
  asio::awaitable<void> Wait() {
    if (fired_) co_return;
    if (!timer_) {
      timer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
      timer_->expires_at(asio::steady_timer::time_point::max());
    }
    while (!fired_) {
      asio::error_code ec;
      auto waitOp = timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waitOp);
      if (ec && !fired_) co_return;  // cancelled from outside
    }
  }

 private:
  std::unique_ptr<asio::steady_timer> timer_;
  bool fired_ = false;
};

}  // namespace ahu::async
