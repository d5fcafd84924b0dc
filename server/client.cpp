// The device session: the executor of the session machine (server/exchange.h). The
// machine holds every rule of the session (one exchange at a time, the answer deadline,
// the poll re-armed at each hand-off, the identity, the reassembly, the close signal);
// this file carries out what it says over the connection and the loop's timers, feeds
// back what came of it, and turns the ends of exchanges into log lines, counts and
// reports.
//
// Between exchanges a session holds no coroutine frame and no pending operation of its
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
#include <type_traits>
#include <vector>

#include "base/log/log.h"
#include "base/log/rate_limited.h"
#include "base/tcp/connection.h"
#include "base/tcp/fifo_timers.h"
#include "base/tcp/timer.h"
#include "metrics/gateway.h"
#include "server/repeated_errors.h"
#include "server/server.h"
#include "server/status.h"

namespace ahu::server {

namespace {

using Clock = tcp::Clock;
using metrics::PollOutcome;
using Failure = Exchange::Failure;
using Outcome = Exchange::Outcome;

// At most one record a second for sessions that ended by an exception, however many.
bool exceptionLogDue() {
  constexpr int64_t kGap = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  static std::atomic<int64_t> last{-kGap};
  const int64_t now = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
  int64_t previous = last.load(std::memory_order_relaxed);
  if (now - previous < kGap) return false;
  return last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

// At most one record a second for connections closed without a registration packet, with
// the number of those closed since the record before.
void logNotRegistered(std::string_view peer, std::chrono::milliseconds within) {
  static log::RateLimitedRecord record;
  if (const uint64_t told = record.Count(Clock::now().time_since_epoch())) {
    log::Warningf("closed terminal {}: no registration packet within {:g} s{}", peer,
                  std::chrono::duration<double>(within).count(), log::SinceLastRecord(told));
  }
}

// Asio reports socket errors in its own category, which std::errc does not match.
bool isErrConnReset(const std::error_code& error) {
  return error == asio::error::connection_reset || error == std::errc::connection_reset;
}

Failure receiveFailure(const std::error_code& error) {
  if (!error) return Failure::none;
  if (error == asio::error::timed_out) return Failure::timedOut;
  if (error == asio::error::eof) return Failure::endOfStream;
  if (isErrConnReset(error)) return Failure::reset;
  return Failure::other;
}

Exchange::Written written(const std::error_code& error) {
  if (!error) return {};
  return {error == asio::error::timed_out ? Failure::timedOut : Failure::other, error};
}

bool isIo(const Exchange::Action& action) {
  return std::holds_alternative<Exchange::Write>(action) ||
         std::holds_alternative<Exchange::ReceiveUntil>(action) ||
         std::holds_alternative<Exchange::ReceiveWaiting>(action);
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
  void Close(server::CloseReason reason) override { step(Exchange::CloseAsked{reason}); }
  void FireClose() override;
  bool CloseFired() const override { return machine_.CloseFired(); }
  server::CloseReason CloseReason() const override { return machine_.Reason(); }

 private:
  struct SubmitOffer;
  using Io = std::optional<Exchange::Action>;

  // Feeding the machine and carrying out its actions.
  void step(const Exchange::Input& input);
  void carryOut(const Exchange::Actions& actions, Io& io);
  void abandon(const Exchange::Actions& actions, std::size_t from, std::string_view what);
  void fault(std::string_view what, bool ioSkipped);
  void execute(const Exchange::Action& action);
  void startIo(const Exchange::Action& action);

  // The actions.
  void write(std::span<const uint8_t> frame);
  asio::awaitable<void> finishSend(std::shared_ptr<Session> self, std::span<const uint8_t> rest);
  void receive();
  void OnReceived(std::span<const uint8_t> bytes, std::error_code error) override;
  void registered(std::span<const uint8_t> id);
  void exchangeOver(const Exchange::ExchangeOver& over);
  void timedOut();
  void answeredAgain();
  std::string terminalNamed() const;
  std::string peerAddress() const;
  void answered(std::span<const uint8_t> answer, bool poll);
  void settle(Exchange::Offer* offer, bool taken);
  void closed(const Exchange::Closed& closed);
  void endLoop();

  // The timers.
  static void answerDue(void* self);
  static void pollDue(void* self);
  static void registerDue(void* self);

  // A status poll's end, counted in the terminal's row and the gateway's metrics.
  void pollEnded(bool poll, PollOutcome outcome, std::string_view error = {});
  std::string noAnswerText() const {
    return fmt::format("no answer within {} ms", timings_.answerWait.count());
  }

  Server& srv_;
  const ClientTimings& timings_;
  asio::io_context::executor_type executor_;
  tcp::Connection conn_;  // closed, not gone, once the session has closed it
  Exchange machine_;
  Io* pendingIo_ = nullptr;  // where a step further up the stack takes the next I/O
  bool receiving_ = false;   // a receive is under way
  bool faulting_ = false;    // an exception is being dealt with
  RepeatedErrors timeouts_;  // with collapseRepeatedErrors: the run of "接收指令超时"

  // The loop holds the session while it runs; it lets go when it ends.
  friend class RunningSessions;
  std::shared_ptr<Session> self_;
  RunningSessions* runningIn_ = nullptr;  // where the session is listed while it holds itself
  Session* prevRunning_ = nullptr;
  Session* nextRunning_ = nullptr;

  tcp::FifoTimers& answerTimers_;  // of timings_.answerWait
  tcp::FifoTimers& pollTimers_;    // of timings_.pollInterval
  tcp::FifoTimers::Entry answerEntry_{this, &Session::answerDue};
  tcp::FifoTimers::Entry pollEntry_{this, &Session::pollDue};
  // With timings_.registerWithin: the wait for the registration packet, until it has come.
  std::unique_ptr<tcp::FifoTimers::Entry> registerEntry_;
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

// A Submit call's frame, waiting in the machine's queue. It lives in the call's coroutine
// frame; the machine's Settle (taken, or refused) wakes the call.
struct Session::SubmitOffer : Exchange::Offer {
  enum class Outcome : uint8_t { waiting, taken, refused };

  SubmitOffer(Session& s, Frame f) : session(s), wake(s.executor_) {
    frame = std::move(f);
    wake.expires_at(tcp::Timer::time_point::max());
  }
  ~SubmitOffer() {
    if (queued) session.step(Exchange::Withdrawn{this});
  }
  void settle(Outcome o) {
    outcome = o;
    wake.cancel();
  }

  Session& session;
  tcp::Timer wake;
  Outcome outcome = Outcome::waiting;
};

Session::Session(Server& srv, tcp::Connection conn)
    : srv_(srv),
      timings_(srv.Timings().client),
      executor_(tcp::ContextExecutor(conn.Socket().get_executor())),
      conn_(std::move(conn)),
      machine_({timings_.answerWait, timings_.pollInterval}),
      answerTimers_(tcp::FifoTimers::For(executor_.context(), timings_.answerWait)),
      pollTimers_(tcp::FifoTimers::For(executor_.context(), timings_.pollInterval)) {}

// Starts the loop; it runs on by itself, and the task completes at once.
asio::awaitable<void> Session::SendLoop() {
  if (!self_ && !machine_.HasEnded()) {
    self_ = std::static_pointer_cast<Session>(shared_from_this());
    runningIn_ = &asio::use_service<RunningSessions>(executor_.context());
    runningIn_->Add(*this);
    if (timings_.registerWithin.count() > 0 && !machine_.IsRegistered()) {
      registerEntry_ = std::make_unique<tcp::FifoTimers::Entry>(this, &Session::registerDue);
      tcp::FifoTimers::For(executor_.context(), timings_.registerWithin).Add(*registerEntry_);
    }
  }
  co_return;
}

// ---- the machine ----

// Feeds one input to the machine and carries out what it says. The I/O it asks for is
// started by the outermost step on the stack: a write or a receive that completes at once
// feeds its result from inside that start, and the step this makes only hands its own I/O
// down to that loop, so the stack stays flat however many exchanges follow at once.
void Session::step(const Exchange::Input& input) {
  Exchange::Actions actions;
  try {
    machine_.Handle(input, Clock::now(), actions);
  } catch (const std::exception& e) {
    fault(e.what(), false);
    return;
  } catch (...) {
    fault("unknown exception", false);
    return;
  }
  Io io;
  carryOut(actions, io);
  if (!io) return;
  if (pendingIo_ != nullptr) {
    *pendingIo_ = std::move(io);
    return;
  }
  pendingIo_ = &io;
  while (io) {
    const Exchange::Action next = *io;
    io.reset();
    try {
      startIo(next);
    } catch (const std::exception& e) {
      io.reset();
      fault(e.what(), true);
    } catch (...) {
      io.reset();
      fault("unknown exception", true);
    }
  }
  pendingIo_ = nullptr;
}

// Every action but the I/O one, which comes last and is handed back in `io`.
void Session::carryOut(const Exchange::Actions& actions, Io& io) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (isIo(actions[i])) {
      io = actions[i];
      continue;
    }
    try {
      execute(actions[i]);
    } catch (const std::exception& e) {
      abandon(actions, i + 1, e.what());
      io.reset();
      return;
    } catch (...) {
      abandon(actions, i + 1, "unknown exception");
      io.reset();
      return;
    }
  }
}

// An exception out of an action (from a handler or the cloud link's report, for example
// when memory runs out) must not leave the session filed with no loop to take its frames:
// every hand-off to it would wait for ever. What is left of the step is skipped but the
// settling of offers and the loop's end, and the machine closes the session.
void Session::abandon(const Exchange::Actions& actions, std::size_t from, std::string_view what) {
  bool ioSkipped = false;
  for (std::size_t i = from; i < actions.size(); ++i) {
    const Exchange::Action& action = actions[i];
    if (isIo(action)) {
      ioSkipped = true;
    } else if (std::holds_alternative<Exchange::Settle>(action) ||
               std::holds_alternative<Exchange::LoopEnded>(action)) {
      try {
        execute(action);
      } catch (...) {  // nothing more to do here
      }
    }
  }
  fault(what, ioSkipped);
}

void Session::fault(std::string_view what, bool ioSkipped) {
  try {
    if (exceptionLogDue()) {
      log::Errorf("session {} ended by an exception: {}; closing it", PrintableId(Id_), what);
    }
  } catch (...) {
  }
  if (faulting_) {  // closing failed as well: stop what can be stopped
    try {
      conn_.Close();
      endLoop();
    } catch (...) {
    }
    return;
  }
  faulting_ = true;
  step(Exchange::Fault{what, ioSkipped});
  faulting_ = false;
}

void Session::execute(const Exchange::Action& action) {
  std::visit(
      [this](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Exchange::Registered>) {
          registered(a.id);
        } else if constexpr (std::is_same_v<A, Exchange::ExchangeOver>) {
          exchangeOver(a);
        } else if constexpr (std::is_same_v<A, Exchange::Settle>) {
          settle(a.offer, a.taken);
        } else if constexpr (std::is_same_v<A, Exchange::ArmPoll>) {
          metrics::Gateway().pollLateness.Observe(std::chrono::duration<double>(a.late).count());
          pollTimers_.Add(pollEntry_);
        } else if constexpr (std::is_same_v<A, Exchange::Closed>) {
          closed(a);
        } else if constexpr (std::is_same_v<A, Exchange::LoopEnded>) {
          endLoop();
        }
      },
      action);
}

void Session::startIo(const Exchange::Action& action) {
  if (const auto* w = std::get_if<Exchange::Write>(&action)) {
    write(w->frame);
  } else if (std::holds_alternative<Exchange::ReceiveUntil>(action)) {
    if (!answerEntry_.Set()) answerTimers_.Add(answerEntry_);  // one deadline per exchange
    receive();
  } else if (std::holds_alternative<Exchange::ReceiveWaiting>(action)) {
    if (conn_.BytesWaiting() == 0) {
      step(Exchange::NothingWaiting{});
    } else {
      receive();
    }
  }
}

// ---- the actions ----

// A frame that the socket takes at once (a poll always does) is written here; the rest of
// a larger one waits for room on a task of its own.
void Session::write(std::span<const uint8_t> frame) {
  if (!conn_.IsOpen()) {
    step(Exchange::Written{});  // a closed session writes nothing and reports success
    return;
  }
  if (log::Enabled(log::Level::Debug)) log::Debugf("----->{}", log::Hex(frame));
  std::error_code ec;
  const std::size_t sent = frame.empty() ? 0 : conn_.TrySend(frame, ec);
  if (ec || sent == frame.size()) {
    step(written(ec));
    return;
  }
  asio::co_spawn(executor_, finishSend(self_, frame.subspan(sent)), asio::detached);
}

asio::awaitable<void> Session::finishSend(std::shared_ptr<Session> self,
                                          std::span<const uint8_t> rest) {
  auto send = conn_.Send(rest, Clock::now() + timings_.writeWait);
  const std::error_code ec = co_await std::move(send);
  self->step(written(ec));
}

void Session::receive() {
  receiving_ = true;
  conn_.StartReceive(*this, tcp::ReceiveLimits{.burstGap = timings_.burstGap});
}

void Session::OnReceived(std::span<const uint8_t> bytes, std::error_code error) {
  receiving_ = false;
  const Failure failure = receiveFailure(error);
  if (failure == Failure::none && machine_.IsRegistered() && log::Enabled(log::Level::Debug)) {
    log::Debugf("收到数据：{}", log::Hex(bytes));
  }
  step(Exchange::Received{bytes, failure, error});
}

void Session::registered(std::span<const uint8_t> id) {
  std::string text(id.begin(), id.end());
  log::Debugf("收到注册包!id:{}", PrintableId(text));
  SetId(std::move(text));
  registerEntry_.reset();  // it came in time
  if (regHandler_) regHandler_(Id_, shared_from_this());
}

void Session::exchangeOver(const Exchange::ExchangeOver& over) {
  answerEntry_.Remove();
  switch (over.outcome) {
    case Outcome::answer:
      answeredAgain();
      answered(over.answer, over.poll);
      return;
    case Outcome::timedOut:
      timedOut();
      pollEnded(over.poll, PollOutcome::Timeout, noAnswerText());
      return;
    case Outcome::dropped:
      answeredAgain();
      pollEnded(over.poll, PollOutcome::Other, "not a status answer");
      return;
    case Outcome::incomplete:
      answeredAgain();
      pollEnded(over.poll, PollOutcome::Other, "incomplete answer");
      return;
    case Outcome::sessionClosed:
      pollEnded(over.poll, PollOutcome::Other, "session closed");
      return;
    case Outcome::writeFailed: {
      const std::string message = over.error.message();
      log::Errorf("{} {}", srv_.Ctx(), message);
      pollEnded(over.poll, PollOutcome::WriteError, message);
      return;
    }
    case Outcome::receiveFailed: {
      const std::string message = over.error.message();
      pollEnded(over.poll, PollOutcome::Other, message);
      // The end of the stream and a reset by the peer close the session quietly.
      if (over.failure == Failure::other) log::Errorf("读取数据发生错误：{}", message);
      return;
    }
    case Outcome::fault:
      pollEnded(over.poll, PollOutcome::Other, over.what);
      return;
  }
}

// No answer by the deadline. Collapsed (Server.RepeatedErrors), a run of them is logged in
// full once, then summed up at most once per repeatedErrorsSummary.
void Session::timedOut() {
  if (!timings_.collapseRepeatedErrors) {
    log::Errorf("接收指令超时");
    return;
  }
  const RepeatedErrors::Decision d = timeouts_.Failed(Clock::now(), timings_.repeatedErrorsSummary);
  if (d.line == RepeatedErrors::Line::full) {
    log::Errorf("接收指令超时");
  } else if (d.line == RepeatedErrors::Line::summary) {
    log::Warningf("接收指令超时 repeated {} times ({})", d.repeated, terminalNamed());
  }
}

// The unit answered (whatever it said): a collapsed run of timeouts is over.
void Session::answeredAgain() {
  if (!timings_.collapseRepeatedErrors) return;
  if (const uint32_t run = timeouts_.Ended(); run != 0) {
    log::Warningf("接收指令超时 ended: answered again after {} in a row ({})", run,
                  terminalNamed());
  }
}

// Which terminal a line is about, among thousands: "terminal <id>, <host:port>", or
// "unregistered terminal, <host:port>" before the registration packet has come.
std::string Session::terminalNamed() const {
  if (Id_.empty()) return fmt::format("unregistered terminal, {}", peerAddress());
  return fmt::format("terminal {}, {}", PrintableId(Id_), peerAddress());
}

// The address the server admitted the connection under (a PROXY header's behind a
// balancer), or the socket's own when none was given.
std::string Session::peerAddress() const { return peer_.empty() ? conn_.RemoteAddress() : peer_; }

// A whole status answer: decoded and reported.
void Session::answered(std::span<const uint8_t> answer, bool poll) {
  const DecodedStatus decoded = decodeStatus(answer);
  pollEnded(poll, decoded.err ? PollOutcome::CrcError : PollOutcome::Ok, decoded.err.Text());
  Error err = decoded.err;
  if (!err) row_.Status(schema::StatusValues(decoded.status), std::chrono::system_clock::now());
  if (!err) err = srv_.ReportStatus(Id_, json::ParamsOf(decoded.status), "status");
  if (err) log::Debugf("处理数据失败:{}", err);
}

// Every producer refused wakes and learns that the session is closed.
void Session::settle(Exchange::Offer* offer, bool taken) {
  if (taken) {
    static_cast<SubmitOffer*>(offer)->settle(SubmitOffer::Outcome::taken);
    return;
  }
  while (offer != nullptr) {
    auto* next = static_cast<Exchange::Offer*>(offer->next);
    offer->next = nullptr;
    static_cast<SubmitOffer*>(offer)->settle(SubmitOffer::Outcome::refused);
    offer = next;
  }
}

void Session::closed(const Exchange::Closed& closed) {
  if (closed.reason == server::CloseReason::notRegistered) {
    metrics::Gateway().terminalsNotRegistered.Inc();
    logNotRegistered(peerAddress(), timings_.registerWithin);
  }
  receiving_ = false;
  conn_.AbandonReceive();
  conn_.Close();
  if (closeHandler_) closeHandler_(Id_, shared_from_this());
  if (closed.reason == server::CloseReason::writeFailure ||
      closed.reason == server::CloseReason::writeDeadline) {
    log::Errorf("指令发送失败:{}", closed.error.message());
  }
}

// The loop has ended: nothing reads from the connection or takes frames any more. The
// connection stays open unless it was closed.
void Session::endLoop() {
  answerEntry_.Remove();
  pollEntry_.Remove();
  registerEntry_.reset();
  receiving_ = false;
  conn_.AbandonReceive();
  conn_.StopWaiting();
  // The session may be up the stack: it lets go of itself once this turn is over.
  if (runningIn_) runningIn_->Remove(*this);
  if (self_) asio::post(executor_, [self = std::move(self_)] {});
}

// ---- the timers ----

// The reply deadline has passed. A receive still waiting for bytes ends with a timeout
// (in OnReceived); one taking in a burst goes on until the burst ends.
void Session::answerDue(void* self) {
  Session& s = *static_cast<Session*>(self);
  auto keep = s.shared_from_this();
  if (s.receiving_) s.conn_.ExpireReceive();
}

void Session::pollDue(void* self) {
  Session& s = *static_cast<Session*>(self);
  auto keep = s.shared_from_this();
  s.step(Exchange::PollDue{});
}

// The time to register is over: what waits in the socket, unread, may be the packet.
void Session::registerDue(void* self) {
  Session& s = *static_cast<Session*>(self);
  auto keep = s.shared_from_this();
  s.step(Exchange::RegisterDue{s.conn_.IsOpen() && s.conn_.BytesWaiting() > 0});
}

// ---- the producers ----

// The poller: the first poll is due now, and each next one pollInterval after the hand-off
// of the one before (the machine's ArmPoll), until the close signal fires.
asio::awaitable<void> Session::GetStatus() {
  step(Exchange::PollDue{});
  co_return;
}

asio::awaitable<Error> Session::Submit(Frame frame) {
  if (CloseFired()) co_return ErrSessionClosed();
  auto self = shared_from_this();  // the session outlives the wait
  SubmitOffer offer(*this, std::move(frame));
  step(Exchange::Offered{&offer});  // an idle loop takes it at once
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

// Every producer waiting wakes and learns that the session is closed; the poller ends
// within its wait.
void Session::FireClose() {
  if (CloseFired()) return;
  pollEntry_.Remove();
  step(Exchange::CloseSignal{});
}

void Session::pollEnded(bool poll, PollOutcome outcome, std::string_view error) {
  if (poll) row_.Poll(outcome, std::chrono::system_clock::now(), error);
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
