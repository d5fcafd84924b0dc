#pragma once
// Runs blocking work (HTTP exchanges) off the io thread and resumes the awaiting coroutine
// on its own executor when the work is done.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ahu::async {

// Queues `job` on the process-wide pool of worker threads.
void PostBlocking(std::function<void()> job);

// Work under way off the io threads whose result is posted to an io_context when it is
// done: every job of the pool (a job of RunBlocking counts until its result has been
// posted back), and what other workers declare (the store's writer while it has work).
// A driver of simulated time waits for it before it moves the clock; it costs one atomic
// add at each start and end.
void WorkBegins();
void WorkEnds();
std::size_t WorkUnderWay();

// Gives the memory that the allocator keeps after large blocks were freed back to the
// system (glibc keeps it for reuse: a command of megabytes would leave the process that
// much larger for good). It walks the whole heap: for after a rare large piece of work,
// on the pool (PostBlocking), not on an io thread.
void GiveBackFreedMemory();

template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> RunBlocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<R> result;
  auto done = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = std::make_shared<decltype(handler)>(std::move(handler));
        // Tracked work keeps the io_context's run() going until the result is back, so
        // an io_context is not torn down under a job that will post to it.
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        PostBlocking([&result, &fn, work, tracked]() mutable {
          result.emplace(fn());
          asio::post(tracked, [work]() mutable { std::move (*work)(); });
        });
      },
      asio::use_awaitable);
  co_await std::move(done);
  co_return std::move(*result);
}

}  // namespace ahu::async
