#pragma once
// The uplink through the on-disk store (base/store), when Nimbra.StoreDir is set. Every
// message is appended to the store and handed to the forwarder, which decides what goes
// to the broker and when: what the store held at start-up and what gathered while the
// session was down go first, in the order they were written, within the in-flight window
// and the rate. A message leaves the store once the broker has acknowledged it. The MQTT
// client then holds only the forwarder's window (ahu::mqtt::Client::Forward), and sends
// nothing again by itself after a reconnection: the forwarder does.
//
// Threads: Publish and Figures from any thread; everything else runs on the cloud link's
// thread (the io_context's), where Publish posts its work, so that the store's ids reach
// the forwarder in the order they were given. Internal to nimbra-sdk/v2.
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/store/forwarder.h"
#include "base/store/settings.h"
#include "base/store/store.h"
#include "base/tcp/timer.h"
#include "nimbra-sdk/v2/gateway.h"

namespace ahu::mqtt {
struct ClientOptions;
enum class PublishDrop;
}  // namespace ahu::mqtt

namespace nimbra::v2 {

// The MQTT tag of an uplink message, for counting it by kind at its acknowledgement or
// drop: 1 + metrics::Uplink. The gateway's publishers know it; UplinkTag reads it from the
// payload's first key ("action"), for a message read back from the store; 0 for none.
uint8_t UplinkTag(std::string_view payload);
void CountUplinkAcknowledged(uint8_t tag);
void CountUplinkDropped(uint8_t tag, ahu::mqtt::PublishDrop reason);

class StoredUplink : public std::enable_shared_from_this<StoredUplink> {
 public:
  // Opens the store (blocking disk work: before the event loop runs). Null when it cannot
  // be used; the store has then written the error record.
  static std::shared_ptr<StoredUplink> Open(asio::io_context& io,
                                            const ahu::store::Settings& settings);
  ~StoredUplink();
  StoredUplink(const StoredUplink&) = delete;
  StoredUplink& operator=(const StoredUplink&) = delete;

  // A message for topic "s" (QoS 1). Any thread.
  void Publish(std::string payload);

  // Before the MQTT client is made: adds the forwarder's part to the session's hooks.
  void Hook(ahu::mqtt::ClientOptions& options);
  // Once it is made (before it starts).
  void Attach(ahu::mqtt::Client* client) { client_ = client; }

  // Commits what waits for the disk, at most `limit` long, and ends the store's use:
  // messages published from now on are dropped. For shutdown; on the cloud link's thread.
  void Close(std::chrono::milliseconds limit);

  StoreFigures Figures() const;  // any thread

 private:
  using Micros = ahu::store::Forwarder::Micros;

  StoredUplink(asio::io_context& io, const ahu::store::ForwarderOptions& options);

  void add(std::string payload);
  void connected();
  void disconnected();
  void acknowledged(uint64_t id);
  void readDone(ahu::store::ReadResult result);
  void storeFailed(std::vector<ahu::store::Message> unwritten);
  // Sends what the forwarder lets go now, starts the read it asks for, and sets the timer
  // for its next call.
  void pump();
  void wakeAt(Micros at);

  asio::io_context& io_;
  ahu::store::ForwarderOptions forwarderOptions_;
  std::unique_ptr<ahu::store::Store> store_;  // null once closed
  mutable std::mutex storeMu_;                // for Figures and Close, off the cloud thread
  std::optional<ahu::store::Forwarder> forwarder_;
  ahu::mqtt::Client* client_ = nullptr;
  bool closed_ = false;

  ahu::tcp::Timer timer_;          // on the one clock of the Asio layers
  std::optional<Micros> timerAt_;  // the timer is set for this time
  uint64_t timerGeneration_ = 0;
  std::vector<uint64_t> unsendable_;  // ids the client refused for good, in one pump

  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::atomic<uint64_t> unsendableCount_{0};
};

}  // namespace nimbra::v2
