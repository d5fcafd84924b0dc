// The device session: writes the frames handed to it one at a time and waits for the
// answer to each. What the bytes received mean (the terminal's identity, the unit's
// status answer, a chunk to drop) is the exchange's rule (server/exchange.h); this file
// does the I/O and what follows from it: the log lines, the handlers, the reports.
#include "server/client.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <optional>
#include <string_view>

#include "base/async/channel.h"
#include "base/async/event.h"
#include "base/log/log.h"
#include "base/tcp/connection.h"
#include "base/tcp/timer.h"
#include "server/exchange.h"
#include "server/server.h"
#include "server/status.h"

namespace ahu::server {

namespace {

using Clock = tcp::Clock;
using asio::experimental::as_tuple;

// At most one record a second for sessions that ended by an exception, however many.
bool exceptionLogDue() {
  constexpr int64_t kGap = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  static std::atomic<int64_t> last{-kGap};
  const int64_t now = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
  int64_t previous = last.load(std::memory_order_relaxed);
  if (now - previous < kGap) return false;
  return last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

class Session final : public Client {
 public:
  Session(Server& srv, tcp::Connection conn)
      : srv_(srv),
        timings_(srv.Timings().client),
        conn_(std::move(conn)),
        sendChan_(conn_->Socket().get_executor(), 0),
        pollTimer_(tcp::ContextExecutor(conn_->Socket().get_executor())) {
    executor_ = conn_->Socket().get_executor();
  }

  asio::awaitable<void> SendLoop() override;
  asio::awaitable<void> GetStatus() override;
  asio::awaitable<Error> Submit(Frame frame) override;

  void FireClose() override {
    if (!closeChan_.Fire()) return;
    // close() alone would leave a producer that is already waiting asleep.
    sendChan_.cancel();
    sendChan_.close();
    pollTimer_.cancel();  // the poller ends within its wait
  }
  bool CloseFired() const override { return closeChan_.Fired(); }

 private:
  enum class Next { frame, end };

  asio::awaitable<Next> awaitAnswer();
  asio::awaitable<Error> send(const Frame& frame);
  Error readQueue(std::span<const uint8_t> chunk);
  Error decodeAndReport(std::span<const uint8_t> frame);
  void readError(const std::error_code& error);
  void closeConnection();
  void endedByException(std::string_view what);
  static bool isErrConnReset(const std::error_code& error);
  void handOverPoll(std::shared_ptr<Session> self);
  void waitForNextPoll(std::shared_ptr<Session> self);

  Server& srv_;
  const ClientTimings& timings_;
  std::optional<tcp::Connection> conn_;  // empty once closed
  async::Channel<Frame> sendChan_;
  async::OneShotEvent closeChan_;
  // The poller's wait; cancelled by the close signal. A timer of its own is much
  // cheaper than racing the signal's wait against a timer for every poll.
  tcp::Timer pollTimer_;
  Exchange exchange_;  // the identity, the answer wait and the reassembly
};

asio::awaitable<void> Session::SendLoop() {
  try {
    for (;;) {
      auto [ec, frame] = co_await sendChan_.async_receive(as_tuple(asio::use_awaitable));
      // The channel fails only once the close signal has fired.
      if (ec || CloseFired()) co_return;
      if (Error err = co_await send(frame)) {
        log::Errorf("指令发送失败:{}", err);
        continue;
      }
      exchange_.Begin(Clock::now() + timings_.answerWait);
      if (co_await awaitAnswer() == Next::end) co_return;
    }
  } catch (const std::exception& e) {
    endedByException(e.what());
  } catch (...) {
    endedByException("unknown exception");
  }
}

// An exception out of the loop (from a handler or the cloud link's report, for example
// when memory runs out) would leave the session without a loop while it stays filed and
// its close signal unfired: every hand-off to it would wait for ever. It is closed as
// after a receive error instead.
void Session::endedByException(std::string_view what) {
  if (exceptionLogDue()) {
    log::Errorf("session {} ended by an exception: {}; closing it", PrintableId(Id_), what);
  }
  closeConnection();
}

// One exchange's wait for answer bytes. The registration packet, when it comes, does
// not end the wait: the answer to the frame just written is still due.
asio::awaitable<Session::Next> Session::awaitAnswer() {
  for (;;) {
    if (CloseFired() || !conn_) co_return Next::end;
    if (exchange_.Next(Clock::now()) == Exchange::Step::timedOut) {
      log::Errorf("接收指令超时");
      co_return Next::frame;
    }
    const tcp::ReceiveLimits limits{.burstGap = timings_.burstGap};
    tcp::Received got = co_await conn_->Receive(exchange_.Deadline(), limits);
    if (got.error == asio::error::timed_out) {
      log::Errorf("接收指令超时");
      co_return Next::frame;
    }
    if (got.error) {
      readError(got.error);  // bytes that came with the error are dropped
      co_return Next::frame;
    }
    if (exchange_.Registered()) {
      if (log::Enabled(log::Level::Debug)) log::Debugf("收到数据：{}", log::Hex(got.bytes));
      if (Error err = readQueue(got.bytes)) log::Debugf("处理数据失败:{}", err);
      co_return Next::frame;
    }
    const Exchange::Result result = exchange_.Received(got.bytes);  // the identity
    std::string id(result.bytes.begin(), result.bytes.end());
    log::Debugf("收到注册包!id:{}", PrintableId(id));
    SetId(std::move(id));
    if (regHandler_) regHandler_(Id_, shared_from_this());
  }
}

asio::awaitable<Error> Session::send(const Frame& frame) {
  if (!conn_) co_return Error{};
  if (log::Enabled(log::Level::Debug)) log::Debugf("----->{}", log::Hex(frame));
  const std::error_code ec = co_await conn_->Send(frame, Clock::now() + timings_.writeWait);
  if (!ec) co_return Error{};
  log::Errorf("{} {}", srv_.Ctx(), ec.message());
  closeConnection();
  co_return Error::New(ec.message());
}

// Hands the chunk to the reassembly, and a complete status answer on.
Error Session::readQueue(std::span<const uint8_t> chunk) {
  const Exchange::Result result = exchange_.Received(chunk);
  if (result.step != Exchange::Step::answer) return {};  // dropped, or held for later
  return decodeAndReport(result.bytes);
}

Error Session::decodeAndReport(std::span<const uint8_t> frame) {
  const DecodedStatus decoded = decodeStatus(frame);
  if (decoded.err) return decoded.err;
  return srv_.ReportStatus(Id_, json::ParamsOf(decoded.status), "status");
}

void Session::readError(const std::error_code& error) {
  if (error != asio::error::eof && !isErrConnReset(error)) {
    log::Errorf("读取数据发生错误：{}", error.message());
  }
  closeConnection();
}

bool Session::isErrConnReset(const std::error_code& error) {
  // Asio reports socket errors in its own category, which std::errc does not match.
  return error == asio::error::connection_reset || error == std::errc::connection_reset;
}

void Session::closeConnection() {
  if (!conn_) return;
  conn_->Close();
  conn_.reset();
  FireClose();  // does nothing when Stop fired it already
  exchange_.Close();
  if (closeHandler_) closeHandler_(Id_, shared_from_this());
}

asio::awaitable<Error> Session::Submit(Frame frame) {
  if (CloseFired()) co_return ErrSessionClosed();
  const asio::error_code none;
  auto [ec] = co_await sendChan_.async_send(none, std::move(frame), as_tuple(asio::use_awaitable));
  if (ec) co_return ErrSessionClosed();
  co_return Error{};
}

// The poller is a chain of completions rather than a coroutine: between polls it holds
// one pending timer wait, where a coroutine task would keep its frames and Asio's
// spawn state alive, about a kilobyte per terminal. Each completion holds the session.
asio::awaitable<void> Session::GetStatus() {
  handOverPoll(std::static_pointer_cast<Session>(shared_from_this()));
  co_return;
}

// Step 1: the hand-off, complete when the send loop takes the frame.
void Session::handOverPoll(std::shared_ptr<Session> self) {
  if (CloseFired()) return;
  sendChan_.async_send(asio::error_code{}, statusPollFrame(),
                       [self = std::move(self)](const asio::error_code& ec) mutable {
                         if (ec || self->CloseFired()) return;  // the session closed
                         Session& s = *self;
                         s.waitForNextPoll(std::move(self));
                       });
}

// Step 2: the wait, ended early by the close signal (FireClose cancels the timer).
void Session::waitForNextPoll(std::shared_ptr<Session> self) {
  pollTimer_.expires_after(timings_.pollInterval);
  pollTimer_.async_wait([self = std::move(self)](const asio::error_code&) mutable {
    Session& s = *self;
    s.handOverPoll(std::move(self));
  });
}

}  // namespace

std::string PrintableId(const std::string& id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == '\\') {
      out += "\\\\";  // so that a typed "\x0D" does not read as the byte 0D
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const Error& ErrSessionClosed() {
  static const Error err = Error::New("session closed");
  return err;
}

std::shared_ptr<Client> NewClient(Server& server, tcp::Connection connection) {
  return std::make_shared<Session>(server, std::move(connection));
}

}  // namespace ahu::server
