/*
 * Runs the uplink through the on-disk store: each message is appended to it, made known to the
 * forwarder, and handed to the MQTT client when the forwarder lets it go. New messages, a
 * connection, acknowledgements, finished reads, a store failure and the timer all update or
 * consult the forwarder through pump, the one place that sends. Open comes first, then Hook before
 * the client exists and Attach after; until Attach, messages only gather. Once closed_ is set, the
 * handlers return before they touch store_, which is then null.
 */
#include "nimbra-sdk/v2/stored_uplink.h"

#include <asio/post.hpp>
#include <future>
#include <thread>
#include <utility>

#include "base/mqtt/client.h"

namespace nimbra::v2 {
namespace {

constexpr std::string_view kUplinkTopic = "s";
constexpr uint8_t kQos = 1;

using Clock = ahu::tcp::Clock;

// Must read the same clock as timer_, because wakeAt turns these microseconds back into a time
// point of it.
ahu::store::Forwarder::Micros nowMicros() {
  return std::chrono::duration_cast<ahu::store::Forwarder::Micros>(Clock::now().time_since_epoch());
}

}  // namespace

std::shared_ptr<StoredUplink> StoredUplink::Open(asio::io_context& io,
                                                 const ahu::store::Settings& settings) {
  std::shared_ptr<StoredUplink> self(new StoredUplink(io, settings.MakeForwarderOptions()));
  ahu::store::Options options = settings.MakeStoreOptions();
  // Completions run on the cloud link's thread, and not once this object is gone.
  std::weak_ptr<StoredUplink> weak = self;
  options.post = [&io, weak](std::function<void()> fn) {
    asio::post(io, [weak, fn = std::move(fn)] {
      if (auto alive = weak.lock()) fn();
    });
  };
  options.onFailure = [weak](std::vector<ahu::store::Message> unwritten) {
    if (auto alive = weak.lock()) alive->storeFailed(std::move(unwritten));
  };
  ahu::store::Store::Opened opened = ahu::store::Store::Open(std::move(options));
  if (!opened.store) return nullptr;
  // Made only after the store has opened, since it starts from the last id found on disk.
  self->forwarder_.emplace(self->forwarderOptions_, opened.store->LastIdAtOpen(), nowMicros());
  std::lock_guard lock(self->storeMu_);
  self->store_ = std::move(opened.store);
  return self;
}

StoredUplink::StoredUplink(asio::io_context& io, const ahu::store::ForwarderOptions& options)
    : io_(io), forwarderOptions_(options), timer_(io.get_executor()) {}

StoredUplink::~StoredUplink() = default;

void StoredUplink::Publish(std::string payload) {
  if (io_.get_executor().running_in_this_thread()) {
    add(std::move(payload));
    return;
  }
  asio::post(io_, [weak = weak_from_this(), payload = std::move(payload)]() mutable {
    if (auto self = weak.lock()) self->add(std::move(payload));
  });
}

void StoredUplink::Hook(ahu::mqtt::ClientOptions& options) {
  std::weak_ptr<StoredUplink> weak = weak_from_this();
  // The hook already in place is moved into the new one and runs first; onAcknowledged below is
  // replaced, not chained.
  options.onConnect = [weak, logged = std::move(options.onConnect)] {
    if (logged) logged();
    if (auto self = weak.lock()) self->connected();
  };
  options.onConnectionLost =
      [weak, logged = std::move(options.onConnectionLost)](const std::string& error) {
        if (logged) logged(error);
        if (auto self = weak.lock()) self->disconnected();
      };
  options.onAcknowledged = [weak](uint64_t id) {
    if (auto self = weak.lock()) self->acknowledged(id);
  };
}

void StoredUplink::add(std::string payload) {
  if (closed_) return;
  // Append comes first: it gives the id the forwarder needs, and the payload is moved away right
  // after.
  const auto appended = store_->Append(kUplinkTopic, payload, kQos);
  forwarder_->Added(
      ahu::store::Message{appended.id, std::string(kUplinkTopic), std::move(payload), kQos},
      appended.stored);
  pump();
}

void StoredUplink::connected() {
  if (closed_) return;
  forwarder_->Connected();
  pump();
}

void StoredUplink::disconnected() {
  if (closed_) return;
  forwarder_->Disconnected();
}

void StoredUplink::acknowledged(uint64_t id) {
  if (closed_) return;
  // An id the forwarder does not accept leaves the store and the count untouched.
  if (forwarder_->Acknowledged(id)) {
    store_->Remove(id);
    acknowledged_.store(forwarder_->AcknowledgedCount(), std::memory_order_relaxed);
  }
  pump();
}

void StoredUplink::readDone(ahu::store::ReadResult result) {
  if (closed_) return;
  forwarder_->ReadDone(std::move(result));
  pump();
}

void StoredUplink::storeFailed(std::vector<ahu::store::Message> unwritten) {
  if (closed_) return;
  forwarder_->StoreFailed(std::move(unwritten));
  pump();
}

// Repeats while the client refuses messages, since dropping those may make room for others. If a
// pass offers 7, 8 and 9 and 8 is refused, 8 is removed and Next is asked again; a pass without
// refusals ends the loop.
void StoredUplink::pump() {
  if (closed_ || !client_) return;
  std::optional<ahu::store::Forwarder::ReadRequest> read;
  std::optional<Micros> wake;
  do {
    unsendable_.clear();
    const auto step = forwarder_->Next(nowMicros(), [this](const ahu::store::Message& m) {
      if (!client_->Forward(m.topic, m.payload, m.id, UplinkTag(m.payload))) {
        // Only noted here, so that the forwarder is not changed from inside its own Next.
        unsendable_.push_back(m.id);
      }
    });
    // A read asked for in an earlier pass is kept, while the wake time is that of the last pass.
    if (step.read) read = step.read;
    wake = step.wakeAt;
    // A message the session can never send (none that this file writes) would hold its
    // place in the window for good: it goes as if delivered.
    for (uint64_t id : unsendable_) {
      if (forwarder_->Acknowledged(id)) store_->Remove(id);
    }
    unsendableCount_.fetch_add(unsendable_.size(), std::memory_order_relaxed);
  } while (!unsendable_.empty());
  forwarded_.store(forwarder_->Sent(), std::memory_order_relaxed);
  if (read) {
    store_->Read(read->afterId, read->count,
                 [this](ahu::store::ReadResult result) { readDone(std::move(result)); });
  }
  if (wake) wakeAt(*wake);
}

void StoredUplink::wakeAt(Micros at) {
  // With the timer set for 500, a request for 800 is ignored, as the pump at 500 asks again; one
  // for 300 replaces it.
  if (timerAt_ && *timerAt_ <= at) return;  // it wakes up early enough already
  timerAt_ = at;
  const uint64_t generation = ++timerGeneration_;
  timer_.expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(at)));
  timer_.async_wait([weak = weak_from_this(), generation](const asio::error_code& ec) {
    auto self = weak.lock();
    // A wait that had already expired when the timer was reset or cancelled arrives without an
    // error; its old generation gives it away.
    if (ec || !self || self->timerGeneration_ != generation) return;
    // Cleared before pump, or the time just passed would make wakeAt turn down every later one.
    self->timerAt_.reset();
    self->pump();
  });
}

void StoredUplink::Close(std::chrono::milliseconds limit) {
  if (closed_) return;
  closed_ = true;
  ++timerGeneration_;
  timer_.cancel();
  std::unique_ptr<ahu::store::Store> store;
  {
    std::lock_guard lock(storeMu_);
    store = std::move(store_);
  }
  // The store's destructor commits and joins its writer. A disk that does not answer must
  // not hold the shutdown: past the limit the commit goes on, and the process may end
  // without it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Detached, because a join would wait without limit; the shared promise outlives this call if
  // the wait times out.
  std::thread([store = std::move(store), done]() mutable {
    store.reset();
    done->set_value();
  }).detach();
  finished.wait_for(limit);
}

StoreFigures StoredUplink::Figures() const {
  StoreFigures f;
  {
    std::lock_guard lock(storeMu_);
    // After Close every figure is 0, the forwarded and acknowledged counts included.
    if (!store_) return f;
    const ahu::store::Stats stats = store_->GetStats();
    f.enabled = !store_->Failed();
    f.messages = stats.messages;
    f.bytes = stats.bytes;
    f.written = stats.written;
    f.dropped = stats.dropped;
  }
  f.forwarded = forwarded_.load(std::memory_order_relaxed);
  f.acknowledged = acknowledged_.load(std::memory_order_relaxed);
  return f;
}

// ---- the Gateway's part ----

void Gateway::OpenStore(const ahu::store::Settings& settings) {
  if (settings.Enabled()) stored_ = StoredUplink::Open(io_, settings);
}

void Gateway::CloseStore(std::chrono::milliseconds limit) {
  // stored_ stays set, so later messages still come here and are dropped instead of going straight
  // to the MQTT client.
  if (stored_) stored_->Close(limit);
}

StoreFigures Gateway::GetStoreFigures() const {
  return stored_ ? stored_->Figures() : StoreFigures{};
}

}  // namespace nimbra::v2
