#pragma once
// The io threads of the terminal sessions (Server.Threads): an io_context each, run by a
// thread of its own from Start until the pool is stopped or destroyed. A session lives
// on one of them for its whole life; what reaches it from another thread is posted to
// its io_context.
#include <chrono>
#include <cstddef>
#include <memory>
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

}  // namespace ahu::server
