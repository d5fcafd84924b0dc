#include "nimbra-sdk/v2/crossing.h"

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstring>
#include <new>

#include "base/async/handler_memory.h"
#include "base/tcp/timer.h"

namespace nimbra::v2 {
namespace {

// Buffers that a burst grew beyond this are given back once it has gone.
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

}  // namespace

// The posted handler is allocated on the posting thread and freed on the io thread, so
// Asio's per-thread recycling never gets its memory back: every post would allocate.
// One is posted at a time (the next only once drain has taken the batch, which is after
// Asio has freed the handler's memory), so one block does. A larger handler, or one
// posted while the block is in use, comes from the heap.
struct UplinkCrossing::PostMemory {
  alignas(std::max_align_t) unsigned char bytes[256];
  bool used = false;  // ordered by the crossing's lock: see above
};

namespace {

template <class T>
class PostAllocator {
 public:
  using value_type = T;
  using Memory = UplinkCrossing::PostMemory;

  explicit PostAllocator(std::shared_ptr<Memory> memory) noexcept : memory_(std::move(memory)) {}
  template <class U>
  PostAllocator(const PostAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) {
    if (!memory_->used && sizeof(T) * n <= sizeof memory_->bytes && alignof(T) <= alignof(Memory)) {
      memory_->used = true;
      return reinterpret_cast<T*>(memory_->bytes);
    }
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) == memory_->bytes) {
      memory_->used = false;
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const PostAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <class U>
  friend class PostAllocator;
  std::shared_ptr<Memory> memory_;
};

}  // namespace

struct UplinkCrossing::Tick {
  explicit Tick(asio::io_context& io) : timer(io.get_executor()) {}
  ahu::tcp::Timer timer;
};

UplinkCrossing::UplinkCrossing(asio::io_context& io, Deliver deliver,
                               std::chrono::microseconds window)
    : io_(io),
      deliver_(std::move(deliver)),
      window_(std::max(window, std::chrono::microseconds(0))),
      postMemory_(std::make_shared<PostMemory>()) {}

UplinkCrossing::~UplinkCrossing() = default;

uint64_t UplinkCrossing::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

void UplinkCrossing::Add(std::string_view payload, uint8_t tag) {
  const std::size_t size = payload.size();
  {
    std::lock_guard lock(mu_);
    pending_.append(reinterpret_cast<const char*>(&size), sizeof size);
    pending_.push_back(static_cast<char>(tag));
    pending_.append(payload);
    if (scheduled_) return;
    scheduled_ = true;
    ++posts_;
  }
  asio::post(io_, asio::bind_allocator(PostAllocator<void>(postMemory_), [weak = weak_from_this()] {
               if (auto self = weak.lock()) self->drain();
             }));
}

void UplinkCrossing::drain() {
  bool ticking = false;
  {
    std::lock_guard lock(mu_);
    taken_.swap(pending_);
    // Messages came: more are likely, and the next take is this thread's own. Nothing
    // came: the next message posts.
    ticking = window_.count() > 0 && !taken_.empty();
    scheduled_ = ticking;
  }
  if (ticking) armTick();
  deliverTaken();
}

void UplinkCrossing::Flush() {
  if (delivering_) return;  // a delivery is under way: it comes first anyway
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    taken_.swap(pending_);
  }
  deliverTaken();
}

void UplinkCrossing::deliverTaken() {
  delivering_ = true;
  std::string_view rest = taken_;
  while (rest.size() > sizeof(std::size_t)) {
    std::size_t size = 0;
    std::memcpy(&size, rest.data(), sizeof size);
    const auto tag = static_cast<uint8_t>(rest[sizeof size]);
    rest.remove_prefix(sizeof size + 1);
    deliver_(rest.substr(0, size), tag);
    rest.remove_prefix(size);
  }
  taken_.clear();
  if (taken_.capacity() > kKeptBytes) std::string().swap(taken_);
  delivering_ = false;
}

void UplinkCrossing::armTick() {
  if (!tick_) tick_ = std::make_unique<Tick>(io_);
  tick_->timer.expires_after(window_);
  tick_->timer.async_wait(ahu::async::Pooled([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;  // the io_context is going
    if (auto self = weak.lock()) self->drain();
  }));
}

}  // namespace nimbra::v2
