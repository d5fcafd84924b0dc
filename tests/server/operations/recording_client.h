#pragma once
// A test double for the unit operations: a session that records the frames handed to it.
// (RunToEnd, tests/support/run.h, runs one operation to its end.)
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "server/client.h"
#include "tests/support/run.h"

namespace ahu::testing {

class RecordingClient : public server::Client {
 public:
  // Frames the "send loop" took, in order.
  std::vector<server::Frame> taken;
  // Every Submit call, including refused ones.
  size_t attempts = 0;
  // Fire the close signal once this many frames have been taken (0: never).
  size_t closeAfter = 0;
  const Error closedError = Error::New("session closed");

  asio::awaitable<void> SendLoop() override { co_return; }
  asio::awaitable<void> GetStatus() override { co_return; }

  asio::awaitable<Error> Submit(server::Frame frame) override {
    ++attempts;
    if (closed_) co_return closedError;
    // Let the caller really suspend, as it does on a live session.
    auto executor = co_await asio::this_coro::executor;
    auto resumeLater = asio::post(executor, asio::use_awaitable);
    co_await std::move(resumeLater);
    taken.push_back(std::move(frame));
    if (closeAfter != 0 && taken.size() >= closeAfter) closed_ = true;
    co_return Error{};
  }

  void Close(server::CloseReason) override { closed_ = true; }
  void FireClose() override { closed_ = true; }
  bool CloseFired() const override { return closed_; }

 private:
  bool closed_ = false;
};

}  // namespace ahu::testing
