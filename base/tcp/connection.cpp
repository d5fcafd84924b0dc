#include "base/tcp/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/async/handler_memory.h"
#include "base/tcp/address.h"
#include "base/tcp/edge_wait.h"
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

// The buffers a thread keeps for its bursts: as many as it lent at once at most lately
// (the peak of the last two periods of kLoanPeriod loans, at least kKeptAtLeast), so that
// a busy loop, whose bursts last longer as its timers run late, does not allocate for
// each, and a burst of bursts long past leaves its memory behind for a while only.
struct LentPool {
  static constexpr std::size_t kKeptAtLeast = 64;
  static constexpr std::size_t kLoanPeriod = std::size_t{1} << 20;

  std::size_t kept() const { return std::max({kKeptAtLeast, peak, lastPeak}); }

  std::vector<Lent> free;
  std::size_t out = 0;    // lent now
  std::size_t loans = 0;  // in this period
  std::size_t peak = 0;   // lent at once at most, this period
  std::size_t lastPeak = 0;
};

LentPool& Pool() {
  thread_local LentPool pool;
  return pool;
}

Lent Borrow(std::size_t size) {
  LentPool& pool = Pool();
  pool.peak = std::max(pool.peak, ++pool.out);
  if (++pool.loans == LentPool::kLoanPeriod) {
    pool.loans = 0;
    pool.lastPeak = std::exchange(pool.peak, pool.out);
    if (pool.free.size() > pool.kept()) pool.free.resize(pool.kept());
  }
  auto& free = pool.free;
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
  if (!buffer.data) return;
  LentPool& pool = Pool();
  if (pool.out > 0) --pool.out;  // one lent by another thread is no loan of this one
  if (pool.free.size() < pool.kept()) pool.free.push_back(std::move(buffer));
}

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Asks the kernel to say, with every read, how many bytes the socket still holds after
// it (one when none but an end of stream waits). False where it cannot (not Linux, or
// one before 4.18).
bool AskForBytesLeft(asio::ip::tcp::socket& socket) {
#ifdef TCP_INQ
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
#else
  (void)socket;
  return false;
#endif
}

// One read into `into`, as socket.receive does it (end of stream and errors as Asio's
// error codes), that also says how many bytes are left in the socket after it: `left`
// is -1 when the kernel did not say.
std::size_t ReceiveCounted(int fd, uint8_t* into, std::size_t want, asio::error_code& ec,
                           int& left) {
  left = -1;
  iovec iov{into, want};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = asio::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  ec = n == 0 && want > 0 ? asio::error_code(asio::error::eof) : asio::error_code();
#ifdef TCP_CM_INQ
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ)
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
  }
#endif
  return static_cast<std::size_t>(n);
}

}  // namespace

struct Connection::State : std::enable_shared_from_this<State> {
  explicit State(asio::ip::tcp::socket s)
      : socket(std::move(s)), gap(this, &State::gapDue), edge(this, &State::edgeDone) {
    counted = EdgeSocket::kAvailable && AskForBytesLeft(socket);
  }
  ~State() { runCloseHooks(); }

  void start(ReceiveListener& l, const ReceiveLimits& limits);
  void readNow();
  std::size_t receive(uint8_t* into, std::size_t want, asio::error_code& ec);
  void waitReadable();
  void onReadable(const std::error_code& ec);
  static void edgeDone(void* self, const std::error_code& ec);
  void complete(std::span<const uint8_t> bytes, std::error_code error);
  void abandon();
  std::span<const uint8_t> held() const { return {lent.data.get(), heldSize}; }
  static void gapDue(void* self);
  void runCloseHooks();

  EdgeSocket socket;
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
  // Every read says what it left in the socket (TCP_INQ): one that left nothing, not
  // even an end of stream, is followed by an edge wait, which keeps the descriptor's
  // registration as it is; otherwise the wait is Asio's, which re-arms it.
  bool counted = false;
  EdgeWait edge;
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
// keep coming within the gap. Whenever a read leaves the socket empty, a readiness wait
// is pending from then on: an edge wait must be queued before the next edge comes.
void Connection::State::readNow() {
  for (;;) {
    const bool first = phase == Phase::first;
    uint8_t* into = first ? Scratch(limits.maxReceive) : lent.data.get() + heldSize;
    const std::size_t want = limits.maxReceive - (first ? 0 : heldSize);
    asio::error_code ec;
    const std::size_t n = receive(into, want, ec);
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
    if (!readable) waitReadable();  // between receives too: see above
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
    // More came meanwhile, or the end of the stream waits behind what was read: the
    // next read takes it at once.
    if (!readable) return;
  }
}

// Sets `readable` from what the read left: with the kernel's count, whether anything is
// left; without it, whether the read filled its buffer (one that left room took
// everything there was).
std::size_t Connection::State::receive(uint8_t* into, std::size_t want, asio::error_code& ec) {
  std::size_t n = 0;
  int left = -1;
  if (counted) {
    n = ReceiveCounted(socket.native_handle(), into, want, ec, left);
  } else {
    do {
      n = socket.receive(asio::buffer(into, want), 0, ec);
    } while (ec == asio::error::interrupted);
  }
  if (!ec) readable = left >= 0 ? left > 0 : n == want;
  return n;
}

// Without the kernel's count, the wait re-arms the descriptor (one epoll_ctl), which also
// reports bytes, or an end of stream, that came before it was set: a read that takes
// less than it asked for does not show that the end of the stream is not waiting behind
// those bytes. With it, the last read said that nothing waits, and the edge wait does.
void Connection::State::waitReadable() {
  if (waiting || !socket.is_open()) return;
  waiting = true;
  if (counted) {
    edge.Start(socket, shared_from_this());
    return;
  }
  socket.async_wait(asio::ip::tcp::socket::wait_read,
                    async::Pooled([weak = weak_from_this(), this](const asio::error_code& ec) {
                      if (auto keep = weak.lock()) onReadable(ec);
                    }));
}

void Connection::State::edgeDone(void* self, const std::error_code& ec) {
  State& s = *static_cast<State*>(self);
  // A descriptor the reactor does not watch cannot be waited on so: Asio's wait instead.
  if (ec == asio::error::operation_not_supported) s.counted = false;
  s.onReadable(ec);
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

// The socket goes with the connection. A pending edge wait holds the state until it
// ends, which the close brings about.
Connection::~Connection() {
  if (!s_) return;
  s_->abandon();
  Close();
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
