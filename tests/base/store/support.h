#pragma once
// What the store tests share: a queue that runs the store's completions on the test
// thread, payloads that tell their own id, and reading a whole store.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/store/store.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::TempDir;

// Completions posted by the store, run on the test thread by RunUntil.
class Inbox {
 public:
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      ready_.notify_all();
    };
  }

  // Runs completions until `done` holds (looked at after each, and every few ms for what
  // happens without one); false if it does not within `timeout`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mu_);
      if (!ready_.wait_for(lock, 5ms, [this] { return !queue_.empty(); })) continue;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }

  // Runs what has been posted so far, without waiting.
  void RunPending() {
    for (;;) {
      std::unique_lock lock(mu_);
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

// About the size of a devSend status report; the id is written into it, so that a
// message read back can be checked against the id it came with.
inline std::string PayloadFor(uint64_t id, std::size_t size = 600) {
  std::string p = "{\"action\":\"devSend\",\"msgId\":1,\"seq\":" + std::to_string(id) + ",\"p\":\"";
  while (p.size() + 2 < size) p.push_back(static_cast<char>('a' + (id + p.size()) % 26));
  return p + "\"}";
}

// Options for tests: completions through `inbox`, a short batch delay.
inline store::Options TestOptions(const fs::path& dir, Inbox& inbox) {
  store::Options o;
  o.dir = dir.string();
  o.batchDelay = 1ms;
  o.dropWarningInterval = std::chrono::hours(1);
  o.post = inbox.Poster();
  return o;
}

// Every message in the store, oldest first, read `chunk` at a time.
inline std::vector<store::Message> ReadAll(store::Store& store, Inbox& inbox,
                                           std::size_t chunk = 1000) {
  std::vector<store::Message> all;
  uint64_t after = 0;
  for (;;) {
    bool done = false;
    store::ReadResult result;
    store.Read(after, chunk, [&](store::ReadResult r) {
      result = std::move(r);
      done = true;
    });
    if (!inbox.RunUntil([&] { return done; })) {
      ADD_FAILURE() << "read not answered";
      return all;
    }
    if (!result.ok) {
      ADD_FAILURE() << "read failed";
      return all;
    }
    for (store::Message& m : result.messages) all.push_back(std::move(m));
    if (result.messages.size() < chunk) return all;
    after = all.back().id;
  }
}

inline std::vector<uint64_t> IdsOf(const std::vector<store::Message>& messages) {
  std::vector<uint64_t> ids;
  for (const store::Message& m : messages) ids.push_back(m.id);
  return ids;
}

}  // namespace ahu::testing
