#pragma once
// Uplink messages made on other threads (the terminal sessions' io threads) on their way
// to the cloud link's thread, which alone touches the MQTT client and the store. They are
// gathered under a lock, in the order they come, and taken over by the cloud link's
// thread in batches; once the two buffers have grown to a batch's size, a message costs
// no allocation of its own, and the posted handler none either (its memory is the
// crossing's own: one is posted at a time).
//
// A post to another thread's loop wakes it, which costs both threads system calls and
// the waking one a context switch: per report, that was dearer than the report. So the
// first message of a batch posts one handler, which takes the batch on the cloud link's
// thread; from then on that thread takes what has come every `window`, on a timer of its
// own, and nothing is posted while messages keep coming. A take that finds nothing ends
// it; the next message posts again. A message waits for at most about one window.
// Window 0: every batch is posted, and taken as soon as the thread turns. Each message
// carries a tag of its sender's (the uplink's kind), handed over with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace nimbra::v2 {

class UplinkCrossing : public std::enable_shared_from_this<UplinkCrossing> {
 public:
  // `deliver` runs on `io`'s thread, once per message, in the order of Add.
  using Deliver = std::function<void(std::string_view payload, uint8_t tag)>;

  UplinkCrossing(asio::io_context& io, Deliver deliver, std::chrono::microseconds window);
  ~UplinkCrossing();

  // Any thread. The first message of a batch posts the batch's handler, unless the cloud
  // link's thread is taking batches on its own.
  void Add(std::string_view payload, uint8_t tag);

  // On the cloud link's thread, before a message made there: delivers what has come
  // from other threads first, so that a message handed over before it (a post to this
  // thread comes after) is not overtaken by one made here while the batch waits for its
  // tick.
  void Flush();

  // Handlers posted so far: how often a message had to wake the cloud link's thread.
  uint64_t Posts() const;

  // Room for the one handler posted at a time (crossing.cpp), shared with it so that it
  // outlives a crossing that goes while a handler is posted.
  struct PostMemory;

 private:
  void drain();
  void deliverTaken();
  void armTick();

  asio::io_context& io_;
  Deliver deliver_;
  const std::chrono::microseconds window_;
  mutable std::mutex mu_;
  // Under mu_: each message as its length (8 bytes), its tag (1 byte), then its bytes.
  std::string pending_;
  // Under mu_: a drain is posted, or the cloud link's thread takes batches on its ticks;
  // either way a message posts nothing.
  bool scheduled_ = false;
  uint64_t posts_ = 0;       // under mu_
  std::string taken_;        // the cloud link's thread only: the batch being delivered
  bool delivering_ = false;  // the cloud link's thread only
  std::shared_ptr<PostMemory> postMemory_;
  struct Tick;
  std::unique_ptr<Tick> tick_;  // the cloud link's thread only
};

}  // namespace nimbra::v2
