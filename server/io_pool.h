#pragma once
// The io threads of the terminal sessions (Server.Threads): an io_context each, run by a
// thread of its own from Start until the pool is stopped or destroyed. A session lives
// on one of them for its whole life; what reaches it from another thread is posted to
// its io_context.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu/cpus.h"
#include "schema/config_keys.h"

namespace asio {
class io_context;
}

namespace ahu::server {

// The most io threads the gateway starts, whatever Server.Threads says.
inline constexpr auto kMaxIoThreads = static_cast<std::size_t>(schema::Key("Server.Threads").most);

// The io threads for terminal sessions: Server.Threads when it is above 0, otherwise the
// CPUs the process may run on (its affinity mask, bounded by its control group's CPU
// quota); at least 1, at most kMaxIoThreads. `source` says where the count came from.
struct IoThreads {
  std::size_t count = 1;
  std::string source;
};
IoThreads IoThreadsSetting(const cpu::CgroupFiles& cgroup = {});

class IoPool {
 public:
  // Makes `threads` io_contexts (at least one); nothing runs until Start.
  explicit IoPool(std::size_t threads);
  // Stops the io_contexts and joins their threads.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Runs each io_context on a thread of its own until Stop; idle ones keep running.
  void Start();
  // Stops every io_context and joins the threads; safe to call more than once.
  void Stop();

  std::vector<asio::io_context*> Contexts() const;

  // From now on every io_context notes the time once per `period`, in a handler of its
  // own, so that an io thread held up by a handler that never ends can be told from an
  // idle one. Call before Start, once.
  void StartHeartbeats(std::chrono::milliseconds period = std::chrono::seconds(1));
  // The indexes (into Contexts) of the io threads whose last heartbeat is older than
  // `maxAge`; none without heartbeats. Any thread.
  std::vector<std::size_t> Stalled(std::chrono::milliseconds maxAge) const;

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
};

// Which io thread takes the next connection: the one holding the fewest now, and among
// those the first at or after `from` (in a circle), so that equals take turns.
std::size_t FewestFirst(std::span<const std::size_t> open, std::size_t from);

// The spread of connections over the sessions' io threads: each goes to the thread that
// holds the fewest open at its accept, so that the spread stays even (within one) as
// terminals come at any rate, and mends itself as they leave and come back. Shared with
// the connections' close hooks, which may outlive its owner.
class SessionSpread {
 public:
  explicit SessionSpread(std::vector<asio::io_context*> contexts);

  // The thread for a connection just accepted, counted as holding it from now on. Called
  // on the listener's thread only.
  std::size_t Take();
  // A connection that Take placed on `index` has closed; any thread.
  void Release(std::size_t index);

  asio::io_context& Context(std::size_t index) const { return *contexts_[index]; }
  std::size_t Size() const { return contexts_.size(); }
  // Connections each thread holds now; any thread.
  std::vector<std::size_t> Open() const;

 private:
  std::vector<asio::io_context*> contexts_;
  std::unique_ptr<std::atomic<std::size_t>[]> open_;
  std::vector<std::size_t> scratch_;  // Take's copy of the counts
  std::size_t next_ = 0;
};

}  // namespace ahu::server
