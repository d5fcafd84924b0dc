#pragma once
// Uplink messages made on other threads (the terminal sessions' io threads) on their way
// to the cloud link's thread, which alone touches the MQTT client and the store. They are
// gathered under a lock, in the order they come, and taken over by the cloud link's
// thread in one posted handler per batch; once the two buffers have grown to a batch's
// size, a message costs no allocation of its own. Each message carries a tag of its
// sender's (the uplink's kind), handed over with it.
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

  UplinkCrossing(asio::io_context& io, Deliver deliver);

  // Any thread. The first message of a batch posts the batch's handler.
  void Add(std::string_view payload, uint8_t tag);

 private:
  void drain();

  asio::io_context& io_;
  Deliver deliver_;
  std::mutex mu_;
  // Under mu_: each message as its length (8 bytes), its tag (1 byte), then its bytes.
  std::string pending_;
  bool scheduled_ = false;  // under mu_: a drain is posted and has not taken the batch yet
  std::string taken_;       // the cloud link's thread only: the batch being delivered
};

}  // namespace nimbra::v2
