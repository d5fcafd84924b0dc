// Warnings about events that may come in floods: counted per kind, the first line at
// once, then at most one per period; a timer reports what a period held back.
#include <fmt/format.h>

#include <asio/post.hpp>

#include "base/mqtt/client_impl.h"

namespace ahu::mqtt {
namespace {

const char* Plural(uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Counts n events of one kind and either emits a line now or leaves them to the timer. `last`
// replaces the earlier detail, so a line held back describes the newest event.
void ClientImpl::note(Event event, std::string last, uint64_t n) {
  EventLine& line = events_[static_cast<std::size_t>(event)];
  line.last = std::move(last);
  if (line.count.Add(RateLimitedCount::Clock::now(), n)) {
    emitLine(event);
    return;
  }
  // One wait per kind is enough: later events only add to the count. Setting the expiry again
  // would cancel the wait under way.
  if (line.armed) return;
  line.armed = true;
  line.timer.expires_at(line.count.FlushAt());
  // The captured pointer keeps the client alive until the wait ends, cancelled or not.
  line.timer.async_wait([self = shared_from_this(), event](const asio::error_code& ec) {
    EventLine& held = self->events_[static_cast<std::size_t>(event)];
    // Cleared before the checks, so that a later event can arm the timer again even after a
    // cancelled wait. The count may be 0 by now if another line has reported it.
    held.armed = false;
    if (ec || self->stopped_ || held.count.Unreported() == 0) return;
    self->emitLine(event);
  });
}

// Rethrows the exception to get at its text, so `e` must not be null. Anything not derived from
// std::exception keeps the default text.
void ClientImpl::noteHandlerFailure(std::exception_ptr e) noexcept {
  try {
    std::string what = "an exception that is not a std::exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    note(Event::HandlerFailed, std::move(what));
  } catch (...) {
    // Not even the memory for the line: the message still counts as handled.
  }
}

void ClientImpl::emitLine(Event event) {
  EventLine& line = events_[static_cast<std::size_t>(event)];
  const uint64_t n = line.count.Take(RateLimitedCount::Clock::now());
  report(&ClientImpl::callWarning, lineText(event, n, line.count.Total(), line.last));
}

// `n` is the count for this line and `total` the count overall: 3 and 10 give "dropped 3 messages
// (10 in all)". `last` is the detail given to note, which the StoreFull line leaves out.
std::string ClientImpl::lineText(Event event, uint64_t n, uint64_t total,
                                 const std::string& last) const {
  switch (event) {
    case Event::QueueFull:
      return fmt::format(
          "incoming queue full: dropped {} message{} ({} in all), the last of QoS {}; it holds "
          "at most {} messages and {} bytes",
          n, Plural(n), total, last, options_.maxQueuedMessages, options_.maxQueuedBytes);
    case Event::Skipped:
      return fmt::format(
          "skipped {} incoming message{} larger than {} bytes ({} in all), the last of {} bytes", n,
          Plural(n), options_.maxIncomingPacket, total, last);
    case Event::HandlerFailed:
      return fmt::format("message handler failed {} time{} ({} in all), the last with: {}", n,
                         Plural(n), total, last);
    case Event::StoreFull:
      return fmt::format(
          "session store over {} bytes: dropped {} unacknowledged message{}, the oldest ({} in "
          "all)",
          options_.maxStoredBytes, n, Plural(n), total);
  }
  return {};
}

}  // namespace ahu::mqtt
