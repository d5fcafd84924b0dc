// The device session: writes the frames handed to it one at a time and waits for the
// answer to each. What the bytes received mean (the terminal's identity, the unit's
// status answer, a chunk to drop) is the exchange's rule (server/exchange.h); this file
// does the I/O and what follows from it: the log lines, the handlers, the reports.
//
// The send loop is a small state machine that the session's events drive (a frame
// handed over, a write done, a receive done, a deadline passed) rather than a coroutine:
// between exchanges a session holds no coroutine frame and no pending operation of its
// own, and a poll round allocates nothing. Its two waits, the answer deadline of each
// exchange and the wait between polls, are entries of the loop's FIFO timer queues
// (base/tcp/fifo_timers.h): every session of a loop waits the same span, so one timer
// serves them all.
#include "server/client.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/event.h"
#include "base/log/log.h"
#include "base/tcp/connection.h"
#include "base/tcp/fifo_timers.h"
#include "base/tcp/timer.h"
#include "metrics/gateway.h"
#include "server/exchange.h"
#include "server/server.h"
#include "server/status.h"

namespace ahu::server {

namespace {

using Clock = tcp::Clock;
using metrics::PollOutcome;

bool isStatusPoll(std::span<const uint8_t> frame) {
  return std::equal(frame.begin(), frame.end(), kStatusPollFrame.begin(), kStatusPollFrame.end());
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// At most one record a second for sessions that ended by an exception, however many.
bool exceptionLogDue() {
  constexpr int64_t kGap = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  static std::atomic<int64_t> last{-kGap};
  const int64_t now = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
  int64_t previous = last.load(std::memory_order_relaxed);
  if (now - previous < kGap) return false;
  return last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

class Session;

// Sessions whose loop runs hold themselves. Their io_context's end lets go of them (the
// loop never ends then), so that nothing outlives it for good.
class RunningSessions : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit RunningSessions(asio::execution_context& context) : service(context) {}

  void Add(Session& s);
  void Remove(Session& s);

 private:
  void shutdown() override;

  std::mutex mu_;
  Session* first_ = nullptr;
};

asio::execution_context::id RunningSessions::id;

class Session final : public Client, private tcp::Connection::ReceiveListener {
 public:
  Session(Server& srv, tcp::Connection conn);

  asio::any_io_executor Executor() const override { return executor_; }
  asio::awaitable<void> SendLoop() override;
  asio::awaitable<void> GetStatus() override;
  asio::awaitable<Error> Submit(Frame frame) override;
  void FireClose() override;
  bool CloseFired() const override { return closeChan_.Fired(); }

 private:
  // A frame waiting for the send loop: the poller's status poll (a member of the session,
  // since its frame is a constant) or the frame of a Submit call (in that call's frame).
  struct Offer {
    Offer* prev = nullptr;
    Offer* next = nullptr;
    bool queued = false;
  };
  struct SubmitOffer;

  enum class Loop : uint8_t { notStarted, idle, probing, writing, receiving, ended };

  // The loop.
  void run();
  void takeFrames();
  bool probe();
  void send(std::span<const uint8_t> frame);
  asio::awaitable<void> finishSend(std::shared_ptr<Session> self, std::span<const uint8_t> rest);
  void afterSend(const std::error_code& ec);
  void receive();
  void OnReceived(std::span<const uint8_t> bytes, std::error_code error) override;
  void received(std::span<const uint8_t> bytes, const std::error_code& error);
  void takeIdentity(std::span<const uint8_t> bytes);
  void endExchange();
  void endLoop();
  static void answerDue(void* self);

  // The poller.
  void offerPoll();
  static void pollDue(void* self);

  // The hand-off queue.
  void pushOffer(Offer& offer);
  Offer* popOffer();
  void eraseOffer(Offer& offer);

  // The exchange in progress is over: counted once if it answers a status poll.
  void pollEnded(PollOutcome outcome, std::string_view error = {});
  std::string noAnswerText() const {
    return fmt::format("no answer within {} ms", timings_.answerWait.count());
  }

  Error readQueue(std::span<const uint8_t> chunk);
  Error decodeAndReport(std::span<const uint8_t> frame);
  void readError(const std::error_code& error);
  void closeConnection();
  template <class F>
  void guarded(F&& f);
  void endedByException(std::string_view what);
  static bool isErrConnReset(const std::error_code& error);

  Server& srv_;
  const ClientTimings& timings_;
  asio::io_context::executor_type executor_;
  std::optional<tcp::Connection> conn_;  // empty once closed
  async::OneShotEvent closeChan_;
  Exchange exchange_;  // the identity, the answer wait and the reassembly

  Loop loop_ = Loop::notStarted;
  bool inRun_ = false;  // run() is on the stack: a nested call only asks for another turn
  bool rerun_ = false;
  // The loop holds the session while it runs; it lets go when it ends.
  friend class RunningSessions;
  std::shared_ptr<Session> self_;
  RunningSessions* runningIn_ = nullptr;  // where the session is listed while it holds itself
  Session* prevRunning_ = nullptr;
  Session* nextRunning_ = nullptr;
  Frame current_;                  // the frame of a Submit call while it is written
  bool polling_ = false;           // the exchange in progress answers a status poll
  bool probed_ = false;            // the bytes waiting before the first write were looked for
  bool writingPoll_ = false;       // the frame taken while probing is the poller's poll
  Clock::time_point pollDueAt_{};  // when the poller's next poll is due

  Offer* first_ = nullptr;  // offers in the order they came
  Offer* last_ = nullptr;
  Offer pollOffer_;

  tcp::FifoTimers& answerTimers_;  // of timings_.answerWait
  tcp::FifoTimers& pollTimers_;    // of timings_.pollInterval
  tcp::FifoTimers::Entry answerEntry_{this, &Session::answerDue};
  tcp::FifoTimers::Entry pollEntry_{this, &Session::pollDue};
};

void RunningSessions::Add(Session& s) {
  std::lock_guard lock(mu_);
  s.prevRunning_ = nullptr;
  s.nextRunning_ = first_;
  if (first_) first_->prevRunning_ = &s;
  first_ = &s;
}

void RunningSessions::Remove(Session& s) {
  std::lock_guard lock(mu_);
  if (s.runningIn_ != this) return;
  (s.prevRunning_ ? s.prevRunning_->nextRunning_ : first_) = s.nextRunning_;
  if (s.nextRunning_) s.nextRunning_->prevRunning_ = s.prevRunning_;
  s.prevRunning_ = s.nextRunning_ = nullptr;
  s.runningIn_ = nullptr;
}

void RunningSessions::shutdown() {
  std::vector<std::shared_ptr<Session>> held;
  {
    std::lock_guard lock(mu_);
    for (Session* s = first_; s != nullptr; s = s->nextRunning_) {
      held.push_back(std::move(s->self_));
      s->runningIn_ = nullptr;
    }
    first_ = nullptr;
  }
  // Let go outside the lock: a session that goes now takes its connection with it.
}

// A Submit call's frame, waiting in the queue. It lives in the call's coroutine frame;
// the send loop (taking it) or the close signal (refusing it) wakes the call.
struct Session::SubmitOffer : Offer {
  enum class Outcome : uint8_t { waiting, taken, refused };

  SubmitOffer(Session& s, Frame f) : session(s), frame(std::move(f)), wake(s.executor_) {
    wake.expires_at(tcp::Timer::time_point::max());
  }
  ~SubmitOffer() {
    if (queued) session.eraseOffer(*this);
  }
  void settle(Outcome o) {
    outcome = o;
    wake.cancel();
  }

  Session& session;
  Frame frame;
  tcp::Timer wake;
  Outcome outcome = Outcome::waiting;
};

Session::Session(Server& srv, tcp::Connection conn)
    : srv_(srv),
      timings_(srv.Timings().client),
      executor_(tcp::ContextExecutor(conn.Socket().get_executor())),
      conn_(std::move(conn)),
      answerTimers_(tcp::FifoTimers::For(executor_.context(), timings_.answerWait)),
      pollTimers_(tcp::FifoTimers::For(executor_.context(), timings_.pollInterval)) {}

// Starts the loop; it runs on by itself, and the task completes at once.
asio::awaitable<void> Session::SendLoop() {
  if (loop_ == Loop::notStarted) {
    self_ = std::static_pointer_cast<Session>(shared_from_this());
    runningIn_ = &asio::use_service<RunningSessions>(executor_.context());
    runningIn_->Add(*this);
    loop_ = Loop::idle;
    run();
  }
  co_return;
}

// Takes the frames handed over, one exchange at a time. Completions may come back into
// it while it runs (a receive that finds its bytes waiting ends at once): those only ask
// for another turn, so the stack stays flat however many frames are waiting.
void Session::run() {
  if (inRun_) {
    rerun_ = true;
    return;
  }
  inRun_ = true;
  guarded([this] {
    do {
      rerun_ = false;
      takeFrames();
    } while (rerun_);
  });
  inRun_ = false;
}

// Step 1 of the loop: the next frame, or the end once the close signal has fired.
void Session::takeFrames() {
  while (loop_ == Loop::idle) {
    if (CloseFired()) {
      endLoop();
      return;
    }
    Offer* offer = popOffer();
    if (offer == nullptr) return;
    if (offer == &pollOffer_) {
      // The hand-off of the poll is complete: the wait for the next one begins. Its
      // lateness runs from when it was due to now, when it is written.
      metrics::Gateway().pollLateness.Observe(secondsSince(pollDueAt_));
      pollDueAt_ = pollTimers_.Add(pollEntry_);
      polling_ = true;
      writingPoll_ = true;
      if (!probe()) send(kStatusPollFrame);
    } else {
      auto& submitted = static_cast<SubmitOffer&>(*offer);
      current_ = std::move(submitted.frame);
      submitted.settle(SubmitOffer::Outcome::taken);
      polling_ = isStatusPoll(current_);
      writingPoll_ = false;
      if (!probe()) send(current_);
    }
  }
}

// Before the first write: a registration packet that already waits in the connection is
// taken now, so that an answer to the frame about to go out cannot join it in one chunk
// (when the first read after the write comes late, both would be waiting by then). When
// nothing waits, the packet is the first chunk received after the write, as before.
// True when a receive of the waiting bytes has begun: received() writes the frame then.
bool Session::probe() {
  if (probed_ || exchange_.Registered()) return false;
  probed_ = true;
  if (!conn_ || conn_->BytesWaiting() == 0) return false;
  loop_ = Loop::probing;
  conn_->StartReceive(*this, tcp::ReceiveLimits{.burstGap = timings_.burstGap});
  return true;
}

// Step 2: the write. A frame that the socket takes at once (a poll always does) is
// written here; the rest of a larger one waits for room on a task of its own.
void Session::send(std::span<const uint8_t> frame) {
  loop_ = Loop::writing;
  if (!conn_) {
    afterSend({});  // a closed session writes nothing and reports success
    return;
  }
  if (log::Enabled(log::Level::Debug)) log::Debugf("----->{}", log::Hex(frame));
  std::error_code ec;
  const std::size_t sent = frame.empty() ? 0 : conn_->TrySend(frame, ec);
  if (ec || sent == frame.size()) {
    afterSend(ec);
    return;
  }
  asio::co_spawn(executor_, finishSend(self_, frame.subspan(sent)), asio::detached);
}

asio::awaitable<void> Session::finishSend(std::shared_ptr<Session> self,
                                          std::span<const uint8_t> rest) {
  auto write = conn_->Send(rest, Clock::now() + timings_.writeWait);
  const std::error_code ec = co_await std::move(write);
  self->guarded([&] { self->afterSend(ec); });
}

void Session::afterSend(const std::error_code& ec) {
  Frame().swap(current_);  // a command's frame is not kept once written
  if (ec) {
    log::Errorf("{} {}", srv_.Ctx(), ec.message());
    const Error err = Error::New(ec.message());
    pollEnded(PollOutcome::WriteError, ec.message());
    row_.SetCloseReason(ec == asio::error::timed_out ? metrics::CloseReason::WriteDeadline
                                                     : metrics::CloseReason::WriteFailure);
    closeConnection();
    log::Errorf("指令发送失败:{}", err);
    loop_ = Loop::idle;
    run();  // ends it: the close signal has fired
    return;
  }
  // Step 3: the reply deadline, set once for the whole exchange.
  exchange_.Begin(answerTimers_.Add(answerEntry_));
  receive();
}

// Step 4, the answer wait: the close signal, the deadline, then one receive.
void Session::receive() {
  if (CloseFired() || !conn_) {
    pollEnded(PollOutcome::Other, "session closed");
    endExchange();
    return;
  }
  if (exchange_.Next(Clock::now()) == Exchange::Step::timedOut) {
    log::Errorf("接收指令超时");
    pollEnded(PollOutcome::Timeout, noAnswerText());
    endExchange();
    return;
  }
  loop_ = Loop::receiving;
  conn_->StartReceive(*this, tcp::ReceiveLimits{.burstGap = timings_.burstGap});
}

void Session::OnReceived(std::span<const uint8_t> bytes, std::error_code error) {
  guarded([&] { received(bytes, error); });
}

void Session::received(std::span<const uint8_t> bytes, const std::error_code& error) {
  if (loop_ == Loop::probing) {
    // What waited before the first write: the registration packet. A failure shows again
    // at the write or at the receive after it.
    if (!error) takeIdentity(bytes);
    send(writingPoll_ ? std::span<const uint8_t>(kStatusPollFrame)
                      : std::span<const uint8_t>(current_));
    return;
  }
  if (error == asio::error::timed_out) {
    log::Errorf("接收指令超时");
    pollEnded(PollOutcome::Timeout, noAnswerText());
    endExchange();
    return;
  }
  if (error) {
    readError(error);  // bytes that came with the error are dropped
    endExchange();
    return;
  }
  if (exchange_.Registered()) {
    if (log::Enabled(log::Level::Debug)) log::Debugf("收到数据：{}", log::Hex(bytes));
    if (Error err = readQueue(bytes)) log::Debugf("处理数据失败:{}", err);
    endExchange();
    return;
  }
  takeIdentity(bytes);
  // The answer to the frame just written is still due, by the same deadline.
  receive();
}

void Session::takeIdentity(std::span<const uint8_t> bytes) {
  const Exchange::Result result = exchange_.Received(bytes);  // the identity
  std::string id(result.bytes.begin(), result.bytes.end());
  log::Debugf("收到注册包!id:{}", PrintableId(id));
  SetId(std::move(id));
  if (regHandler_) regHandler_(Id_, shared_from_this());
}

void Session::endExchange() {
  answerEntry_.Remove();
  if (loop_ == Loop::ended) return;
  loop_ = Loop::idle;
  run();
}

// The reply deadline has passed. A receive still waiting for bytes ends with a timeout
// (in OnReceived); one taking in a burst goes on until the burst ends.
void Session::answerDue(void* self) {
  Session& s = *static_cast<Session*>(self);
  auto keep = s.shared_from_this();
  if (s.loop_ == Loop::receiving && s.conn_) s.conn_->ExpireReceive();
}

// The loop has ended: nothing reads from the connection or takes frames any more. The
// connection stays open unless it was closed.
void Session::endLoop() {
  if (loop_ == Loop::ended) return;
  loop_ = Loop::ended;
  answerEntry_.Remove();
  pollEntry_.Remove();
  if (conn_) {
    conn_->AbandonReceive();
    conn_->StopWaiting();
  }
  // The session may be up the stack: it lets go of itself once this turn is over.
  if (runningIn_) runningIn_->Remove(*this);
  if (self_) asio::post(executor_, [self = std::move(self_)] {});
}

// The poller: a status poll every pollInterval, each wait beginning once the loop has
// taken the poll before (takeFrames), until the close signal fires.
asio::awaitable<void> Session::GetStatus() {
  pollDueAt_ = Clock::now();  // the first poll is due now
  guarded([this] { offerPoll(); });
  co_return;
}

void Session::offerPoll() {
  if (CloseFired()) return;
  if (!pollOffer_.queued) pushOffer(pollOffer_);
  run();
}

void Session::pollDue(void* self) {
  Session& s = *static_cast<Session*>(self);
  auto keep = s.shared_from_this();
  s.guarded([&] { s.offerPoll(); });
}

asio::awaitable<Error> Session::Submit(Frame frame) {
  if (CloseFired()) co_return ErrSessionClosed();
  auto self = shared_from_this();  // the session outlives the wait
  SubmitOffer offer(*this, std::move(frame));
  pushOffer(offer);
  run();  // an idle loop takes it at once
  while (offer.outcome == SubmitOffer::Outcome::waiting) {
    asio::error_code ec;
    auto wait = offer.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (offer.outcome == SubmitOffer::Outcome::waiting && ec) {
      co_return ErrSessionClosed();  // the caller's own cancellation: the frame is dropped
    }
  }
  co_return offer.outcome == SubmitOffer::Outcome::taken ? Error{} : ErrSessionClosed();
}

void Session::FireClose() {
  if (!closeChan_.Fire()) return;
  // Every producer waiting wakes and learns that the session is closed; the poller ends
  // within its wait.
  while (Offer* offer = popOffer()) {
    if (offer != &pollOffer_)
      static_cast<SubmitOffer*>(offer)->settle(SubmitOffer::Outcome::refused);
  }
  pollEntry_.Remove();
  if (loop_ == Loop::idle) endLoop();  // waiting for a frame: it ends at once
}

void Session::pushOffer(Offer& offer) {
  offer.prev = last_;
  offer.next = nullptr;
  (last_ ? last_->next : first_) = &offer;
  last_ = &offer;
  offer.queued = true;
}

Session::Offer* Session::popOffer() {
  Offer* offer = first_;
  if (offer != nullptr) eraseOffer(*offer);
  return offer;
}

void Session::eraseOffer(Offer& offer) {
  (offer.prev ? offer.prev->next : first_) = offer.next;
  (offer.next ? offer.next->prev : last_) = offer.prev;
  offer.prev = offer.next = nullptr;
  offer.queued = false;
}

// Hands the chunk to the reassembly, and a complete status answer on.
Error Session::readQueue(std::span<const uint8_t> chunk) {
  const Exchange::Result result = exchange_.Received(chunk);
  if (result.step == Exchange::Step::dropped) pollEnded(PollOutcome::Other, "not a status answer");
  if (result.step == Exchange::Step::needMore) pollEnded(PollOutcome::Other, "incomplete answer");
  if (result.step != Exchange::Step::answer) return {};  // dropped, or held for later
  return decodeAndReport(result.bytes);
}

Error Session::decodeAndReport(std::span<const uint8_t> frame) {
  const DecodedStatus decoded = decodeStatus(frame);
  pollEnded(decoded.err ? PollOutcome::CrcError : PollOutcome::Ok, decoded.err.Text());
  if (decoded.err) return decoded.err;
  row_.Status(schema::StatusValues(decoded.status), std::chrono::system_clock::now());
  return srv_.ReportStatus(Id_, json::ParamsOf(decoded.status), "status");
}

void Session::readError(const std::error_code& error) {
  pollEnded(PollOutcome::Other, error.message());
  if (error != asio::error::eof && !isErrConnReset(error)) {
    log::Errorf("读取数据发生错误：{}", error.message());
  }
  row_.SetCloseReason(error == asio::error::eof ? metrics::CloseReason::EndOfStream
                      : isErrConnReset(error)   ? metrics::CloseReason::Reset
                                                : metrics::CloseReason::ReadError);
  closeConnection();
}

bool Session::isErrConnReset(const std::error_code& error) {
  // Asio reports socket errors in its own category, which std::errc does not match.
  return error == asio::error::connection_reset || error == std::errc::connection_reset;
}

void Session::pollEnded(PollOutcome outcome, std::string_view error) {
  if (!polling_) return;
  polling_ = false;
  row_.Poll(outcome, std::chrono::system_clock::now(), error);
}

void Session::closeConnection() {
  if (!conn_) return;
  conn_->Close();
  conn_.reset();
  FireClose();  // does nothing when Stop fired it already
  exchange_.Close();
  if (closeHandler_) closeHandler_(Id_, shared_from_this());
}

// An exception out of the loop's work (from a handler or the cloud link's report, for
// example when memory runs out) must not leave the session filed with no loop to take
// its frames: every hand-off to it would wait for ever. It is closed as after a receive
// error instead.
template <class F>
void Session::guarded(F&& f) {
  try {
    f();
    return;
  } catch (const std::exception& e) {
    try {
      endedByException(e.what());
    } catch (...) {  // closing failed as well: nothing more to do here
    }
  } catch (...) {
    try {
      endedByException("unknown exception");
    } catch (...) {
    }
  }
}

void Session::endedByException(std::string_view what) {
  if (exceptionLogDue()) {
    log::Errorf("session {} ended by an exception: {}; closing it", PrintableId(Id_), what);
  }
  pollEnded(PollOutcome::Other, what);
  row_.SetCloseReason(metrics::CloseReason::Exception);
  closeConnection();
  endLoop();
}

}  // namespace

const Error& ErrSessionClosed() {
  static const Error err = Error::New("session closed");
  return err;
}

std::shared_ptr<Client> NewClient(Server& server, tcp::Connection connection) {
  return std::make_shared<Session>(server, std::move(connection));
}

}  // namespace ahu::server
