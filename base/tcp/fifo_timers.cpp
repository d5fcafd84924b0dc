#include "base/tcp/fifo_timers.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/async/handler_memory.h"

namespace ahu::tcp {
namespace {

// The queues of one io_context. Its shutdown comes before the io_context's timer
// service goes, so the queues' timers are let go of in time; the queues themselves stay
// until the service goes, since their users may still hold them.
class FifoTimerService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit FifoTimerService(asio::execution_context& context) : service(context) {}

  FifoTimers& For(asio::io_context& io, FifoTimers::Duration span) {
    std::lock_guard lock(mu_);
    for (const auto& queue : queues_)
      if (queue->Span() == span) return *queue;
    queues_.push_back(std::make_unique<FifoTimers>(io, span));
    if (shutDown_) queues_.back()->Shutdown();
    return *queues_.back();
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    for (const auto& queue : queues_) queue->Shutdown();
  }

  std::mutex mu_;
  bool shutDown_ = false;
  std::vector<std::unique_ptr<FifoTimers>> queues_;
};

asio::execution_context::id FifoTimerService::id;

}  // namespace

FifoTimers& FifoTimers::For(asio::io_context& io, Duration span) {
  return asio::use_service<FifoTimerService>(io).For(io, span);
}

FifoTimers::FifoTimers(asio::io_context& io, Duration span) : span_(span) {
  for (Slot& slot : slots_) slot.timer.emplace(io.get_executor());
}

void FifoTimers::Entry::Remove() {
  if (queue_ != nullptr) queue_->unlink(*this);
}

FifoTimers::Clock::time_point FifoTimers::Add(Entry& entry) {
  entry.Remove();
  entry.due_ = Clock::now() + span_;
  if (!slots_[0].timer) return entry.due_;  // shut down: it never falls due
  entry.queue_ = this;
  entry.prev_ = tail_;
  entry.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &entry;
  tail_ = &entry;
  if (!firing_) cover();
  return entry.due_;
}

void FifoTimers::unlink(Entry& entry) {
  (entry.prev_ ? entry.prev_->next_ : head_) = entry.next_;
  (entry.next_ ? entry.next_->prev_ : tail_) = entry.prev_;
  entry.queue_ = nullptr;
  entry.prev_ = entry.next_ = nullptr;
}

// Sets the timers for what is pending. A timer that is set fires no later than the entry
// it was set for; an entry removed since leaves it set for nothing, and it is set anew
// when it fires. So the front is covered once either timer is set, and the free one goes
// to the first entry due after the time the other is set for.
void FifoTimers::cover() {
  if (head_ == nullptr || !slots_[0].timer) return;
  if (!slots_[0].set && !slots_[1].set) {
    arm(0, head_->due_);
    return;
  }
  if (slots_[0].set && slots_[1].set) return;
  const int free = slots_[0].set ? 1 : 0;
  const Clock::time_point covered = slots_[1 - free].at;
  Entry* next = head_;
  while (next != nullptr && next->due_ <= covered) next = next->next_;
  if (next != nullptr) arm(free, next->due_);
}

void FifoTimers::arm(int slot, Clock::time_point at) {
  Slot& s = slots_[slot];
  s.set = true;
  s.at = at;
  s.timer->expires_at(at);
  s.timer->async_wait(async::Pooled([this, slot](const asio::error_code& ec) {
    if (ec) return;  // shut down
    onTimer(slot);
  }));
}

void FifoTimers::onTimer(int slot) {
  slots_[slot].set = false;
  firing_ = true;
  const Clock::time_point now = Clock::now();
  // An owner's callback may set and remove entries, of this queue too: the front is
  // read afresh each time, and entries set now fall due a span later, after `now`.
  while (head_ != nullptr && head_->due_ <= now) {
    Entry& due = *head_;
    unlink(due);
    due.fire_(due.owner_);
  }
  firing_ = false;
  cover();
}

void FifoTimers::Shutdown() {
  while (head_ != nullptr) unlink(*head_);
  for (Slot& slot : slots_) {
    slot.timer.reset();
    slot.set = false;
  }
}

}  // namespace ahu::tcp
