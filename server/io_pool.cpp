#include "server/io_pool.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "base/config/config.h"

namespace ahu::server {

std::size_t IoThreadsSetting() {
  const int64_t written = config::GetInt("Server.Threads");
  if (written > 0) return static_cast<std::size_t>(std::min<int64_t>(written, kMaxIoThreads));
  return std::max<std::size_t>(
      1, std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxIoThreads));
}

struct IoPool::Context {
  asio::io_context io{1};  // one thread runs it
  // Keeps run() going while the context has nothing to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
};

IoPool::IoPool(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    contexts_.push_back(std::make_unique<Context>());
  }
}

IoPool::~IoPool() { Stop(); }

void IoPool::Start() {
  if (!threads_.empty()) return;
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = context->io] { io.run(); });
  }
}

void IoPool::Stop() {
  for (auto& context : contexts_) {
    context->work.reset();
    context->io.stop();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

std::vector<asio::io_context*> IoPool::Contexts() const {
  std::vector<asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& context : contexts_) out.push_back(&context->io);
  return out;
}

}  // namespace ahu::server
