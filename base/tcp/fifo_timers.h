#pragma once
// Deadlines that all lie the same span after the moment each was set: the answer wait of
// every session of a loop, its poll interval, the burst gap of its receives. Set in that
// order, they fall due in that order, so a list does what a heap of timers would: setting
// and removing one costs two pointers, and one timer serves the whole list. With tens of
// thousands of sessions, that spares the loop's timer heap (and its cache misses) two
// insertions and removals per exchange.
//
// A queue belongs to one io_context (made at first use, gone with the io_context) and is
// used on that context's thread only. Entries are members of their owners; an entry
// removes itself when its owner goes.
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "base/tcp/timer.h"

namespace ahu::tcp {

class FifoTimers {
 public:
  using Clock = Timer::clock_type;
  using Duration = Clock::duration;

  class Entry {
   public:
    // `fire(owner)` runs on the loop once the entry falls due (it is no longer set then).
    Entry(void* owner, void (*fire)(void* owner)) : owner_(owner), fire_(fire) {}
    ~Entry() { Remove(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool Set() const { return queue_ != nullptr; }
    // Takes the entry out of its queue, if it is in one.
    void Remove();

   private:
    friend class FifoTimers;
    void* owner_;
    void (*fire_)(void* owner);
    FifoTimers* queue_ = nullptr;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point due_{};
  };

  // The queue of `span` on `io`'s loop.
  static FifoTimers& For(asio::io_context& io, Duration span);

  explicit FifoTimers(asio::io_context& io, Duration span);
  FifoTimers(const FifoTimers&) = delete;
  FifoTimers& operator=(const FifoTimers&) = delete;

  Duration Span() const { return span_; }

  // Sets `entry` to fall due one span from now, behind every entry set before (it is
  // taken out of the queue it was in first). Returns the moment it falls due.
  Clock::time_point Add(Entry& entry);

  // The io_context is going: no timer any more, and every entry is taken out.
  void Shutdown();

 private:
  // Two timers take turns: one set for the front entry, the other for the next one due
  // after it. When the first fires, the second is already set, so setting the first
  // again (for the entry after that) never makes it the loop's earliest timer, which
  // would cost a system call to move the loop's own timer.
  struct Slot {
    std::optional<Timer> timer;  // empty once shut down
    bool set = false;
    Clock::time_point at{};
  };

  void unlink(Entry& entry);
  void cover();
  void arm(int slot, Clock::time_point at);
  void onTimer(int slot);

  Duration span_;
  Slot slots_[2];
  bool firing_ = false;  // onTimer is calling owners: it sets the timers when it is done
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

}  // namespace ahu::tcp
