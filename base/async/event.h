#pragma once
// A fire-once signal without data. Any number of coroutines may wait on it; firing wakes
// them all, and every later wait returns at once. Use it only from the io thread.
#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace ahu::async {

class OneShotEvent {
 public:
  explicit OneShotEvent(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  // Fires the signal; true only for the call that actually fired it.
  bool Fire() {
    if (fired_) return false;
    fired_ = true;
    timer_.cancel();
    return true;
  }

  bool Fired() const noexcept { return fired_; }

  // Completes when the signal has fired. Per-operation cancellation (for example the
  // losing side of an awaitable `||`) ends the wait early.
  asio::awaitable<void> Wait() {
    while (!fired_) {
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec && !fired_) co_return;  // cancelled from outside
    }
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace ahu::async
