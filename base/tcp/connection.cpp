#include "base/tcp/connection.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>

#include "base/tcp/address.h"
#include "base/tcp/fifo_timers.h"
#include "base/tcp/timer.h"

namespace ahu::tcp {
namespace {

// What a read takes in goes into the thread's scratch buffer first: the caller looks at
// the bytes before the thread reads anything else.
uint8_t* Scratch(std::size_t size) {
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch.data();
}

// A buffer that holds a burst while more of it may come, lent by the thread and given
// back when the receive ends: only receives in the middle of a burst hold one.
struct Lent {
  std::unique_ptr<uint8_t[]> data;
  std::size_t capacity = 0;
};

std::vector<Lent>& LentBuffers() {
  thread_local std::vector<Lent> free;
  return free;
}

Lent Borrow(std::size_t size) {
  auto& free = LentBuffers();
  for (std::size_t i = free.size(); i-- > 0;) {
    if (free[i].capacity < size) continue;
    Lent buffer = std::move(free[i]);
    free[i] = std::move(free.back());
    free.pop_back();
    return buffer;
  }
  return Lent{std::make_unique_for_overwrite<uint8_t[]>(size), size};
}

void GiveBack(Lent buffer) {
  constexpr std::size_t kKept = 64;  // more bursts than this at once are rare
  auto& free = LentBuffers();
  if (buffer.data && free.size() < kKept) free.push_back(std::move(buffer));
}

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

struct Connection::State : std::enable_shared_from_this<State> {
  explicit State(asio::ip::tcp::socket s) : socket(std::move(s)), gap(this, &State::gapDue) {}
  ~State() { runCloseHooks(); }

  void start(ReceiveListener& l, const ReceiveLimits& limits);
  void readNow();
  void waitReadable();
  void onReadable(const std::error_code& ec);
  void complete(std::span<const uint8_t> bytes, std::error_code error);
  void abandon();
  std::span<const uint8_t> held() const { return {lent.data.get(), heldSize}; }
  static void gapDue(void* self);
  void runCloseHooks();

  asio::ip::tcp::socket socket;
  std::vector<std::function<void()>> closeHooks;  // run once, when the socket closes

  // A write that waits for room, and its deadline; the timer is made at the first one.
  // Its handler cancels the operation when the deadline passes.
  std::unique_ptr<Timer> deadline;
  uint64_t op = 0;        // numbers the operations, so that a late handler knows it is late
  bool timedOut = false;  // the deadline cancelled the current operation

  // The receive under way, if any.
  enum class Phase : uint8_t { idle, first, burst };
  Phase phase = Phase::idle;
  ReceiveListener* listener = nullptr;
  ReceiveLimits limits;
  Lent lent;  // the burst so far
  std::size_t heldSize = 0;
  FifoTimers* gapTimers = nullptr;  // the queue of limits.burstGap
  FifoTimers::Entry gap;

  // What the socket last said. Readable: it may hold bytes, so the next read goes ahead
  // (at the start, the terminal's registration packet waits there); otherwise a receive
  // waits for it to become readable. Ended: end of stream or an error was read, and
  // every later read reports it again at once.
  bool readable = true;
  bool waiting = false;  // a readiness wait is pending
  bool ended = false;
};

void Connection::State::start(ReceiveListener& l, const ReceiveLimits& newLimits) {
  listener = &l;
  limits = newLimits;
  limits.maxReceive = std::max<std::size_t>(limits.maxReceive, 1);
  phase = Phase::first;
  heldSize = 0;
  if (gapTimers == nullptr || gapTimers->Span() != limits.burstGap) {
    gapTimers = &FifoTimers::For(ContextExecutor(socket.get_executor()).context(), limits.burstGap);
  }
  if (readable || ended) {
    readNow();
  } else {
    waitReadable();
  }
}

// One read. The first takes everything the socket holds, up to the bound: the same
// bytes as a read of `firstRead` followed at once by one for the rest. A first read
// that took `firstRead` bytes or more begins a burst, and the burst goes on while bytes
// keep coming within the gap.
void Connection::State::readNow() {
  const bool first = phase == Phase::first;
  uint8_t* into = first ? Scratch(limits.maxReceive) : lent.data.get() + heldSize;
  const std::size_t want = limits.maxReceive - (first ? 0 : heldSize);
  asio::error_code ec;
  std::size_t n = 0;
  do {
    n = socket.receive(asio::buffer(into, want), 0, ec);
  } while (ec == asio::error::interrupted);
  if (WouldBlock(ec)) {
    readable = false;  // a burst's gap goes on meanwhile
    waitReadable();
    return;
  }
  if (ec) {
    ended = true;
    readable = true;
    complete(first ? std::span<const uint8_t>() : held(), ec);
    return;
  }
  // A read that left room took everything there was; one that filled its buffer may
  // have left more, which the next read takes at once.
  readable = n == want;
  if (first) {
    if (n < limits.firstRead || n == want) {
      complete({into, n}, {});
      return;
    }
    lent = Borrow(limits.maxReceive);
    std::copy_n(into, n, lent.data.get());
    heldSize = n;
    phase = Phase::burst;
  } else {
    heldSize += n;
    if (heldSize == limits.maxReceive) {
      complete(held(), {});
      return;
    }
  }
  gapTimers->Add(gap);  // the next bytes may come within one gap from now
  waitReadable();
}

// The wait re-arms the descriptor (one epoll_ctl), which also reports bytes, or an end
// of stream, that came before it was set: a read that takes less than it asked for does
// not show that the end of the stream is not waiting behind those bytes.
void Connection::State::waitReadable() {
  if (waiting || !socket.is_open()) return;
  waiting = true;
  socket.async_wait(asio::ip::tcp::socket::wait_read,
                    [weak = weak_from_this(), this](const asio::error_code& ec) {
                      if (auto keep = weak.lock()) onReadable(ec);
                    });
}

void Connection::State::onReadable(const std::error_code& ec) {
  waiting = false;
  if (ec == asio::error::operation_aborted && !socket.is_open()) {
    // Closed: a receive under way ends with that.
    if (phase != Phase::idle)
      complete(phase == Phase::burst ? held() : std::span<const uint8_t>(), ec);
    return;
  }
  // Readable, or the wait was cancelled (StopWaiting, a write's deadline) and nothing
  // tells any more whether bytes came: the next read finds out.
  readable = true;
  if (phase != Phase::idle) readNow();
}

void Connection::State::complete(std::span<const uint8_t> bytes, std::error_code error) {
  auto keep = shared_from_this();  // the listener may let go of the connection
  phase = Phase::idle;
  gap.Remove();
  ReceiveListener* l = std::exchange(listener, nullptr);
  Lent buffer = std::move(lent);  // `bytes` may lie in it: given back after the call
  heldSize = 0;
  if (l != nullptr) l->OnReceived(bytes, error);
  GiveBack(std::move(buffer));
}

void Connection::State::abandon() {
  phase = Phase::idle;
  listener = nullptr;
  gap.Remove();
  GiveBack(std::move(lent));
  heldSize = 0;
}

void Connection::State::runCloseHooks() {
  auto hooks = std::move(closeHooks);
  closeHooks.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

void Connection::State::gapDue(void* self) {
  State& s = *static_cast<State*>(self);
  if (s.phase == Phase::burst) s.complete(s.held(), {});  // nothing more within the gap
}

Connection::Connection(asio::ip::tcp::socket socket)
    : s_(std::make_shared<State>(std::move(socket))) {
  // Reads that find nothing must never block the io thread.
  asio::error_code ignored;
  s_->socket.non_blocking(true, ignored);
}

Connection::~Connection() {
  if (s_) s_->abandon();
}

asio::ip::tcp::socket& Connection::Socket() { return s_->socket; }

bool Connection::IsOpen() const { return s_ && s_->socket.is_open(); }

std::string Connection::RemoteAddress() const {
  asio::error_code ec;
  const auto peer = s_->socket.remote_endpoint(ec);
  if (ec) return {};
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; name them as IPv4.
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return JoinHostPort(address.to_string(), peer.port());
}

std::size_t Connection::BytesWaiting() const {
  asio::error_code ec;
  const std::size_t n = s_->socket.available(ec);
  return ec ? 0 : n;
}

void Connection::StartReceive(ReceiveListener& listener, const ReceiveLimits& limits) {
  s_->start(listener, limits);
}

void Connection::ExpireReceive() {
  if (s_->phase == State::Phase::first) s_->complete({}, asio::error::timed_out);
}

void Connection::AbandonReceive() { s_->abandon(); }

void Connection::StopWaiting() {
  if (!s_->waiting) return;
  asio::error_code ignored;
  s_->socket.cancel(ignored);
}

asio::awaitable<Received> Connection::Receive(Clock::time_point deadline, ReceiveLimits limits) {
  // The receive ends in this frame; the frame's timer wakes it then, or at the deadline.
  struct Waiter final : ReceiveListener {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ContextExecutor(ex)) {}
    void OnReceived(std::span<const uint8_t> bytes, std::error_code error) override {
      result.bytes.assign(bytes.begin(), bytes.end());
      result.error = error;
      done = true;
      wake.cancel();
    }
    Timer wake;
    Received result;
    bool done = false;
  };
  // A frame destroyed while it waits leaves no listener behind.
  struct Abandon {
    Connection& c;
    const Waiter& w;
    ~Abandon() {
      if (c.s_ && c.s_->listener == &w) c.AbandonReceive();
    }
  };
  Waiter waiter(s_->socket.get_executor());
  Abandon guard{*this, waiter};
  StartReceive(waiter, limits);
  waiter.wake.expires_at(deadline);
  while (!waiter.done) {
    asio::error_code ec;
    auto wait = waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (waiter.done) break;
    if (ec) {  // the caller's own cancellation
      AbandonReceive();
      co_return Received{{}, asio::error::operation_aborted};
    }
    ExpireReceive();  // ends a receive that is still waiting for its first bytes
    waiter.wake.expires_at(Timer::time_point::max());  // a burst ends at its gap
  }
  co_return std::move(waiter.result);
}

void Connection::armDeadline(Clock::time_point until) {
  State& s = *s_;
  if (!s.deadline) s.deadline = std::make_unique<Timer>(ContextExecutor(s.socket.get_executor()));
  const uint64_t op = ++s.op;
  s.timedOut = false;
  s.deadline->expires_at(until);
  s.deadline->async_wait([state = std::weak_ptr<State>(s_), op](const asio::error_code& ec) {
    if (ec) return;
    auto live = state.lock();
    if (!live || live->op != op) return;  // that operation is over
    live->timedOut = true;
    asio::error_code ignored;
    live->socket.cancel(ignored);
  });
}

bool Connection::disarm() {
  State& s = *s_;
  ++s.op;
  if (!s.timedOut && s.deadline) s.deadline->cancel();
  return s.timedOut;
}

std::size_t Connection::TrySend(std::span<const uint8_t> frame, std::error_code& error) {
  asio::error_code ec;
  const std::size_t sent = s_->socket.write_some(asio::buffer(frame.data(), frame.size()), ec);
  error = WouldBlock(ec) ? std::error_code() : ec;
  return WouldBlock(ec) ? 0 : sent;
}

asio::awaitable<std::error_code> Connection::Send(std::span<const uint8_t> frame,
                                                  Clock::time_point deadline) {
  asio::error_code ec;
  if (frame.empty()) co_return ec;
  // Try at once; only what the socket did not take is waited for. A peer that reads
  // nothing fills the socket's buffers, and then only the deadline ends the wait.
  std::error_code error;
  const std::size_t sent = TrySend(frame, error);
  if (error || sent == frame.size()) co_return error;
  const bool bounded = deadline != Clock::time_point::max();
  if (bounded) armDeadline(deadline);
  auto write = asio::async_write(s_->socket, asio::buffer(frame.data() + sent, frame.size() - sent),
                                 asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  if (bounded && disarm() && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  co_return ec;
}

void Connection::Close() {
  if (!s_) return;
  asio::error_code ignored;
  s_->socket.close(ignored);
  if (s_->deadline) s_->deadline->cancel();
  s_->runCloseHooks();
}

void Connection::OnClose(std::function<void()> hook) {
  if (!s_ || !hook) return;
  if (!s_->socket.is_open()) {
    hook();  // closed already
    return;
  }
  s_->closeHooks.push_back(std::move(hook));
}

}  // namespace ahu::tcp
