#pragma once
// Uplink messages made on other threads (the terminal sessions' io threads) on their way
// to the cloud link's thread, which alone touches the MQTT client and the store. They are
// gathered under a lock, in the order they come, and taken over by the cloud link's
// thread in one posted handler per batch; once the two buffers have grown to a batch's
// size, a message costs no allocation of its own, and the posted handler none either
// (its memory is the crossing's own: one is posted at a time).
#include <cstddef>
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
  using Deliver = std::function<void(std::string_view payload)>;

  UplinkCrossing(asio::io_context& io, Deliver deliver);

  // Any thread. The first message of a batch posts the batch's handler.
  void Add(std::string_view payload);

  // Room for the one handler posted at a time (crossing.cpp), shared with it so that it
  // outlives a crossing that goes while a handler is posted.
  struct PostMemory;

 private:
  void drain();

  asio::io_context& io_;
  Deliver deliver_;
  std::mutex mu_;
  std::string pending_;     // under mu_: each message as its length (8 bytes), then its bytes
  bool scheduled_ = false;  // under mu_: a drain is posted and has not taken the batch yet
  std::string taken_;       // the cloud link's thread only: the batch being delivered
  std::shared_ptr<PostMemory> postMemory_;
};

}  // namespace nimbra::v2
