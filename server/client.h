#pragma once
// A device session: one terminal connection and the air-handling unit behind it. The
// session (server/client.cpp) and the unit operations (server/operations.cpp) are
// operations of one class. Everything runs on the thread of the session's io_context:
// another thread reaches a session by posting to that context.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "metrics/terminals.h"
#include "schema/requests.h"
#include "server/exchange.h"
#include "server/printable_id.h"

namespace ahu::tcp {
class Connection;
}

namespace ahu::server {

class Server;

struct ClientTimings {
  std::chrono::milliseconds answerWait{5'000};     // reply deadline after each write
  std::chrono::milliseconds pollInterval{10'000};  // between status polls
  std::chrono::milliseconds burstGap{1};           // a read after a full chunk waits this long
  // A write that the terminal does not take in this time (it has stopped reading and
  // the socket's buffers are full) fails, and the session closes as after any failed
  // write: otherwise the frames and commands behind it would wait for ever.
  std::chrono::milliseconds writeWait{5'000};
  // Server.RepeatedErrors = "collapse": a run of "接收指令超时" (a unit that answers no
  // poll) is logged in full at its first, then summed up at most once per
  // repeatedErrorsSummary per terminal, and ends with a line when the unit answers again.
  bool collapseRepeatedErrors = false;
  std::chrono::milliseconds repeatedErrorsSummary{60'000};
  // Server.RegisterWithin: a connection whose registration packet has not arrived this long
  // after the session started (it is not registered, and no byte waits in the socket that
  // could be the packet) is closed, never announced. 0: no limit.
  std::chrono::milliseconds registerWithin{0};
};

// What Submit returns when the session's close signal has fired; compare by identity.
const Error& ErrSessionClosed();

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Handler = std::function<void(const std::string& id, const std::shared_ptr<Client>&)>;

  virtual ~Client() = default;

  // The executor of the io_context the session lives on, where alone it may be touched;
  // empty for a session without one of its own (a test's), which runs on its caller's.
  virtual asio::any_io_executor Executor() const { return {}; }

  const std::string& Id() const { return Id_; }
  void SetId(std::string id) { Id_ = std::move(id); }

  // The terminal's address ("host:port") as the door admitted it: behind a balancer the
  // PROXY header's, not the connection's own. Set before SendLoop; empty: the connection's.
  const std::string& Peer() const { return peer_; }
  void SetPeer(std::string peer) { peer_ = std::move(peer); }

  // Whether a later session that registered the same identifier holds its registry entry
  // now (set by the registry; any thread may read it).
  bool Replaced() const { return replaced_.load(std::memory_order_relaxed); }
  void SetReplaced(bool replaced) { replaced_.store(replaced, std::memory_order_relaxed); }

  void SetCloseHandler(Handler h) { closeHandler_ = std::move(h); }
  void SetRegHandler(Handler h) { regHandler_ = std::move(h); }

  // The session's row in the status endpoint's terminal table; empty without a table
  // (its calls then count only the gateway's metrics). On the session's thread.
  metrics::TerminalHandle& Row() { return row_; }

  // Starts the session's loop, which writes handed-over frames one at a time and
  // collects the answers until the close signal fires. The loop runs on by itself, driven
  // by its completions, and holds the session meanwhile; the returned task completes as
  // soon as it has started.
  virtual asio::awaitable<void> SendLoop() = 0;
  // Starts the status poller: a status poll every pollInterval until the close signal
  // fires. The poller runs on its own (its wait between polls is an entry of the loop's
  // timer queue, which does not hold the session); the returned task completes as soon
  // as the first hand-off has begun.
  virtual asio::awaitable<void> GetStatus() = 0;

  // Hands one whole frame to the send loop and waits until the loop takes it. Fails at
  // once, dropping the frame, when the close signal has fired (or fires meanwhile). The
  // wait is bounded: the loop takes the next frame once the exchange in progress is
  // over, within writeWait and answerWait, or the session closes.
  virtual asio::awaitable<Error> Submit(Frame frame) = 0;

  // Closes the connection for `reason` as an ordinary close: the exchange in progress
  // ends, the close handler runs (devLogout when the session was the last of its
  // identifier) and the loop ends. Nothing happens to a session already closed, or ended
  // by the close signal. On the session's thread, not inside one of its handlers (post it
  // there).
  virtual void Close(server::CloseReason reason) = 0;

  // Fires the close signal (at most once; later calls do nothing).
  virtual void FireClose() = 0;
  virtual bool CloseFired() const = 0;
  // Why the session's connection closed (what the close handler sees), or closeSignal
  // once its loop ended on the close signal with the connection open; none before.
  virtual server::CloseReason CloseReason() const { return server::CloseReason::none; }

  // ---- unit operations (server/operations.cpp) ----
  asio::awaitable<Error> PowerOn();
  asio::awaitable<Error> PowerOff();
  asio::awaitable<Error> SetMode(uint16_t mode);
  asio::awaitable<Error> SetNewFan(uint16_t mode);
  asio::awaitable<Error> SetFanSpeed(uint16_t speed);
  asio::awaitable<Error> SetTemp(uint16_t temp);
  asio::awaitable<Error> SetFanGateThreeLevel(uint16_t value);
  asio::awaitable<Error> SetFanGateFourLevel(uint16_t value);
  asio::awaitable<Error> SetFanGateFiveLevel(uint16_t value);
  asio::awaitable<Error> SetValvePower(schema::SetValvePowerReq param);

 protected:
  std::string Id_;
  std::string peer_;
  Handler closeHandler_;
  Handler regHandler_;
  metrics::TerminalHandle row_;
  std::atomic<bool> replaced_{false};
};

// A new session on `connection`: no identifier, not registered, no handlers. Its
// durations come from the server's timings. Then start SendLoop.
std::shared_ptr<Client> NewClient(Server& server, tcp::Connection connection);

}  // namespace ahu::server
