#include "tests/support/mqtt/broker.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <mutex>

#include "tests/support/run.h"

namespace ahu::testing {

using Tcp = asio::ip::tcp;
using Kind = BrokerEvent::Kind;

// ---- Script ----

Script& Script::Expect(PacketType type, Check check) {
  steps_.push_back({.kind = Step::Kind::Expect, .type = type, .check = std::move(check)});
  return *this;
}
Script& Script::Reply(std::string bytes) {
  steps_.push_back({.kind = Step::Kind::Reply, .bytes = std::move(bytes)});
  return *this;
}
Script& Script::Wait(Duration time) {
  steps_.push_back({.kind = Step::Kind::Wait, .time = time});
  return *this;
}
Script& Script::Close() {
  steps_.push_back({.kind = Step::Kind::Close});
  return *this;
}
Script& Script::ExpectClosed(Duration limit) {
  // Step::time has two uses: the longest wait for the client's close here, the length of the pause
  // in Wait.
  steps_.push_back({.kind = Step::Kind::ExpectClosed, .time = limit});
  return *this;
}
Script& Script::Do(std::function<void()> fn) {
  steps_.push_back({.kind = Step::Kind::Do, .fn = std::move(fn)});
  return *this;
}
Script& Script::Then(std::function<asio::awaitable<void>(MqttPeer&)> fn) {
  steps_.push_back({.kind = Step::Kind::Then, .then = std::move(fn)});
  return *this;
}
Script& Script::Serve() {
  steps_.push_back({.kind = Step::Kind::Serve});
  return *this;
}

// ---- the broker's state, shared with its tasks ----

struct ScriptedBroker::State : std::enable_shared_from_this<State> {
  struct Conn {
    int index = 0;
    std::shared_ptr<MqttPeer> peer;
    // Set when the connection took a script; ScriptsDone looks only at these.
    bool scripted = false;
    // The script is over, whether it succeeded or failed.
    bool finished = false;
    // Tells onEnd that the end was the broker's doing, so that it is not recorded as the client's
    // as well.
    bool closedByBroker = false;
  };

  State(asio::io_context& io, BrokerOptions options) : io(io), options(options), acceptor(io) {}

  asio::io_context& io;
  BrokerOptions options;
  Tcp::acceptor acceptor;
  uint16_t port = 0;
  bool threaded = false;
  bool listening = false;
  bool closed = false;  // Close ran: no listening again
  int generation = 0;   // of the accept loop: one per Listen

  mutable std::mutex mu;  // guards what follows
  std::vector<Script> scripts;
  std::size_t nextScript = 0;
  std::function<uint8_t(int)> connack = [](int) { return uint8_t{0}; };
  std::function<bool(int)> drop;
  int standardConnects = 0;
  std::vector<BrokerEvent> events;
  // Entries are added and not removed, so a connection's index stays its position here.
  std::vector<std::shared_ptr<Conn>> conns;
  // The session that Send and DropConnection act on; null when there is none.
  std::shared_ptr<Conn> served;
  uint16_t nextId = 1;

  void record(BrokerEvent event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }

  // Takes mu through record, so the caller must not hold it. The flag and the event come before
  // the actual close: onEnd then finds the flag set, and the log shows one close with the right
  // side named.
  void closeByBroker(Conn& c) {
    if (!c.peer->Open()) return;
    c.closedByBroker = true;
    record({Kind::ClosedByBroker, c.index, tcp::Clock::now(), {}});
    c.peer->Close();
  }

  // Binds the acceptor to the broker's address (its port, once one was chosen).
  void bind() {
    const auto address = asio::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1");
    const Tcp::endpoint endpoint(address, port != 0 ? port : options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(Tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    port = acceptor.local_endpoint().port();
  }

  void startListening() {
    if (listening || closed) return;
    if (!acceptor.is_open()) bind();  // listening again after StopListening
    listening = true;
    acceptor.listen();
    asio::co_spawn(io, acceptLoop(shared_from_this(), ++generation), asio::detached);
  }

  // Ends when the acceptor it began on is closed (a later Listen starts another loop).
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, int generation) {
    for (;;) {
      Tcp::socket socket(self->io);
      asio::error_code ec;
      auto op = self->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      if (self->generation != generation) co_return;
      if (ec) {
        if (!self->acceptor.is_open()) co_return;
        continue;
      }
      self->take(std::move(socket));
    }
  }

  void take(Tcp::socket socket) {
    auto c = std::make_shared<Conn>();
    c->peer = std::make_shared<MqttPeer>(std::move(socket));
    std::optional<Script> script;
    {
      std::lock_guard lock(mu);
      // The index, the script and the Accepted event are settled under one lock, so they agree in
      // order: the third connection gets index 2 and, if there are three scripts, the third of
      // them.
      c->index = static_cast<int>(conns.size());
      conns.push_back(c);
      if (nextScript < scripts.size()) script = scripts[nextScript++];
      events.push_back({Kind::Accepted, c->index, tcp::Clock::now(), {}});
    }
    c->scripted = script.has_value();
    // The peer keeps these callbacks and State keeps the peer through its Conn, so a shared_ptr
    // here would be a cycle that never frees. Once lock() succeeds State is alive, and with it the
    // Conn in conns that `raw` points to.
    std::weak_ptr<State> weak = shared_from_this();
    Conn* raw = c.get();
    c->peer->onFrame = [weak, raw](const MqttFrame& frame) {
      if (auto s = weak.lock()) s->record({Kind::Received, raw->index, tcp::Clock::now(), frame});
    };
    c->peer->onEnd = [weak, raw] {
      auto s = weak.lock();
      if (s && !raw->closedByBroker) {
        s->record({Kind::ClosedByClient, raw->index, tcp::Clock::now(), {}});
      }
    };
    // Both callbacks are in place before the peer starts, so that no early frame goes unrecorded.
    c->peer->Start();
    if (script) {
      asio::co_spawn(io, run(shared_from_this(), c, std::move(*script)), asio::detached);
    } else {
      asio::co_spawn(io, standard(shared_from_this(), c), asio::detached);
    }
  }

  // The next frame that is not a PINGREQ answered on the way.
  static asio::awaitable<std::optional<MqttFrame>> next(Conn& c, PacketType wanted) {
    // With Publish wanted and PINGREQ, PINGREQ, PUBLISH arriving, two PINGRESPs are queued and the
    // PUBLISH is returned. With Pingreq wanted the first PINGREQ is returned and left for the
    // script to answer. An ended connection gives nullopt.
    for (;;) {
      auto op = c.peer->Read(MqttPeer::kForever);
      std::optional<MqttFrame> frame = co_await std::move(op);
      if (!frame || wanted == PacketType::Pingreq || frame->type() != PacketType::Pingreq) {
        co_return frame;
      }
      c.peer->Queue(PingrespBytes());
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self, std::shared_ptr<Conn> c,
                                   Script script) {
    // `self`, `c` and `script` are held by value in the coroutine frame, so they outlive each
    // suspension, even if the test drops its broker meanwhile.
    for (const Script::Step& step : script.steps_) {
      using K = Script::Step::Kind;
      switch (step.kind) {
        case K::Expect: {
          auto op = next(*c, step.type);
          const std::optional<MqttFrame> frame = co_await std::move(op);
          if (!frame) {
            ADD_FAILURE() << "broker connection " << c->index << ": expected " << NameOf(step.type)
                          << ", the connection ended";
            // Finished on failure too: ScriptsDone then stops waiting for this connection, and the
            // recorded failure reports the outcome.
            c->finished = true;
            co_return;
          }
          if (frame->type() != step.type) {
            ADD_FAILURE() << "broker connection " << c->index << ": expected " << NameOf(step.type)
                          << ", got " << NameOf(frame->type());
            self->closeByBroker(*c);
            c->finished = true;
            co_return;
          }
          if (step.check) step.check(*frame);
          break;
        }
        case K::Reply: {
          auto op = c->peer->Send(step.bytes);
          co_await std::move(op);
          break;
        }
        case K::Wait: {
          auto op = Sleep(step.time);
          co_await std::move(op);
          break;
        }
        case K::Close:
          self->closeByBroker(*c);
          c->finished = true;
          co_return;
        case K::ExpectClosed: {
          auto op = keep(*c, step.time);
          co_await std::move(op);
          // keep also returns when the limit has passed, so the peer is asked which of the two it
          // was.
          if (!c->peer->Ended()) {
            ADD_FAILURE() << "broker connection " << c->index
                          << ": the client did not close the connection";
          }
          c->finished = true;
          co_return;
        }
        case K::Do:
          step.fn();
          break;
        case K::Then: {
          auto op = step.then(*c->peer);
          co_await std::move(op);
          break;
        }
        case K::Serve: {
          // Set before serving, as the session may last until the broker is closed and ScriptsDone
          // would stay false all that time.
          c->finished = true;  // what follows has no end of its own
          auto op = serve(self, c);
          co_await std::move(op);
          co_return;
        }
      }
    }
    // All steps are done, so ScriptsDone may count this connection although it is still being kept
    // open.
    c->finished = true;
    auto op = keep(*c, MqttPeer::kForever);
    co_await std::move(op);
  }

  // Keeps the connection until the client ends it or `limit` passes: what arrives is
  // recorded, and only PINGREQ answered.
  static asio::awaitable<void> keep(Conn& c, MqttPeer::Duration limit) {
    // No limit becomes the latest time point instead of a sum with now(), which could overflow.
    const auto until =
        limit == MqttPeer::kForever ? tcp::Clock::time_point::max() : tcp::Clock::now() + limit;
    while (c.peer->Open() && !c.peer->Ended() && tcp::Clock::now() < until) {
      // The limit covers the whole wait, not each read: with 30 minutes and a packet after 10, the
      // next read gets 20.
      const auto left =
          until == tcp::Clock::time_point::max() ? MqttPeer::kForever : until - tcp::Clock::now();
      auto op = c.peer->Read(left);
      const std::optional<MqttFrame> frame = co_await std::move(op);
      if (frame) {
        if (frame->type() == PacketType::Pingreq) c.peer->Queue(PingrespBytes());
        continue;
      }
      // After a timeout or the end of the connection the loop condition is tested again and
      // decides.
      if (c.peer->TimedOut() || c.peer->Ended()) continue;
      // Not MQTT (a TLS handshake, a malformed length): wait for the end all the same.
      auto waitOp = c.peer->WaitClosed(left);
      co_await std::move(waitOp);
      break;
    }
  }

  // CONNECT, answered by the CONNACK that SetConnack names, then the session.
  static asio::awaitable<void> standard(std::shared_ptr<State> self, std::shared_ptr<Conn> c) {
    auto op = c->peer->Read(MqttPeer::kForever);
    const std::optional<MqttFrame> frame = co_await std::move(op);
    // A first packet that does not parse as CONNECT gets no CONNACK, just the close.
    if (!frame || !ParseConnect(*frame)) {
      self->closeByBroker(*c);
      co_return;
    }
    uint8_t code = 0;
    bool drop = false;
    {
      std::lock_guard lock(self->mu);
      // Counts the CONNECTs answered here, not scripted connections: if the first connection has a
      // script, the second one is n = 0. Both callbacks run with mu held, so they must not call
      // broker methods that lock it, such as Events or Send.
      const int n = self->standardConnects++;
      code = self->connack(n);
      drop = self->drop && self->drop(n);
      // Served before the CONNACK goes: a client that has read it finds the session up.
      if (code == 0 && !drop) self->served = c;
    }
    auto sendOp = c->peer->Send(ConnackBytes(code));
    co_await std::move(sendOp);
    // The CONNACK has been sent in either case, so the client sees a refusal code, or an
    // acceptance, before the connection goes.
    if (code != 0 || drop) {
      self->closeByBroker(*c);
      co_return;
    }
    auto serveOp = serve(self, c);
    co_await std::move(serveOp);
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Conn> c) {
    {
      std::lock_guard lock(self->mu);
      // For a script's Serve step this is where the session becomes current; after standard it is
      // already set. A newer session replaces an older one.
      self->served = c;
    }
    for (;;) {
      auto op = c->peer->Read(MqttPeer::kForever);
      const std::optional<MqttFrame> frame = co_await std::move(op);
      if (!frame) break;
      const uint16_t id = PacketIdOf(*frame);
      switch (frame->type()) {
        case PacketType::Publish: {
          const auto publish = ParsePublish(*frame);
          // QoS 1 takes a single PUBACK. QoS 2 takes PUBREC here, then PUBCOMP once the client
          // sends PUBREL with the same id. QoS 0 is not answered.
          if (publish && publish->qos == 1) c->peer->Queue(AckBytes(PacketType::Puback, id));
          if (publish && publish->qos == 2) c->peer->Queue(AckBytes(PacketType::Pubrec, id));
          break;
        }
        case PacketType::Pubrel:
          c->peer->Queue(AckBytes(PacketType::Pubcomp, id));
          break;
        case PacketType::Pingreq:
          c->peer->Queue(PingrespBytes());
          break;
        case PacketType::Disconnect:
          self->closeByBroker(*c);
          break;
        default:  // acknowledgements of our deliveries and the rest: nothing to answer
          break;
      }
      // The break in the DISCONNECT case leaves only the switch; this one ends the loop after the
      // peer was closed.
      if (!c->peer->Open()) break;
    }
    std::lock_guard lock(self->mu);
    // A later connection may have taken over in the meantime, and its session must stay current.
    if (self->served == c) self->served = nullptr;
  }
};

// ---- the broker ----

ScriptedBroker::ScriptedBroker(asio::io_context& io, BrokerOptions options)
    : s_(std::make_shared<State>(io, options)) {
  s_->bind();
  if (options.listen) s_->startListening();
}

ScriptedBroker::~ScriptedBroker() { Close(); }

std::string ScriptedBroker::Address() const {
  return (s_->options.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(s_->port);
}
uint16_t ScriptedBroker::Port() const { return s_->port; }

// Posting from the broker's own thread and then waiting would block the very thread that has to
// run the task, so such calls run directly. `threaded` is needed as well: without a thread the
// io_context may not be running, and the wait would not end.
template <class F>
auto ScriptedBroker::onBroker(F fn) -> decltype(fn()) {
  if (!s_->threaded || s_->io.get_executor().running_in_this_thread()) return fn();
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  // Capturing the local task by reference works because get() below blocks until the task has run;
  // it also passes on an exception thrown by `fn`.
  asio::post(s_->io, [&task] { task(); });
  return result.get();
}

void ScriptedBroker::Listen() {
  onBroker([this] { s_->startListening(); });
}

void ScriptedBroker::StopListening() {
  onBroker([this] {
    asio::error_code ignored;
    s_->acceptor.close(ignored);
    s_->listening = false;
  });
}

void ScriptedBroker::Close() {
  onBroker([this] {
    s_->closed = true;
    asio::error_code ignored;
    s_->acceptor.close(ignored);
    std::vector<std::shared_ptr<State::Conn>> conns;
    {
      std::lock_guard lock(s_->mu);
      conns = s_->conns;
    }
    for (auto& c : conns) s_->closeByBroker(*c);
  });
}

ScriptedBroker& ScriptedBroker::Expect(Script script) {
  std::lock_guard lock(s_->mu);
  s_->scripts.push_back(std::move(script));
  return *this;
}

void ScriptedBroker::SetConnack(std::function<uint8_t(int)> code) {
  std::lock_guard lock(s_->mu);
  s_->connack = std::move(code);
}

void ScriptedBroker::SetDropAfterConnack(std::function<bool(int)> drop) {
  std::lock_guard lock(s_->mu);
  s_->drop = std::move(drop);
}

bool ScriptedBroker::Send(const std::string& topic, const std::string& payload, int qos) {
  return onBroker([&] {
    std::shared_ptr<State::Conn> c;
    uint16_t id = 0;
    {
      std::lock_guard lock(s_->mu);
      c = s_->served;
      // One counter serves all sessions, so ids go on across reconnects: 1 on the first session, 2
      // on the next. QoS 0 carries no id and leaves the counter alone.
      if (qos > 0) id = s_->nextId++;
    }
    if (!c || !c->peer->Open()) return false;
    c->peer->Queue(PublishBytes(topic, payload, static_cast<uint8_t>(qos), id));
    return true;
  });
}

void ScriptedBroker::DropConnection() {
  onBroker([this] {
    std::shared_ptr<State::Conn> c;
    {
      std::lock_guard lock(s_->mu);
      c = s_->served;
    }
    if (c) s_->closeByBroker(*c);
  });
}

std::vector<BrokerEvent> ScriptedBroker::Events() const {
  std::lock_guard lock(s_->mu);
  return s_->events;
}

std::vector<BrokerEvent> ScriptedBroker::Received(int n) const {
  std::vector<BrokerEvent> out;
  // Events() returns a copy, so moving entries out of it leaves the broker's record intact.
  for (auto& e : Events()) {
    if (e.kind == Kind::Received && (n < 0 || e.connection == n)) out.push_back(std::move(e));
  }
  return out;
}

std::optional<tcp::Clock::time_point> ScriptedBroker::ClosedAt(int n) const {
  for (const auto& e : Events()) {
    // The earliest close event of the connection counts, whichever side it names.
    if ((e.kind == Kind::ClosedByClient || e.kind == Kind::ClosedByBroker) && e.connection == n) {
      return e.at;
    }
  }
  return std::nullopt;
}

int ScriptedBroker::Connections() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(s_->conns.size());
}

std::vector<ConnectInfo> ScriptedBroker::Connects() const {
  std::vector<ConnectInfo> out;
  for (const auto& e : Received()) {
    if (auto info = ParseConnect(e.frame)) out.push_back(std::move(*info));
  }
  return out;
}

std::vector<tcp::Clock::time_point> ScriptedBroker::ConnectTimes() const {
  std::vector<tcp::Clock::time_point> out;
  for (const auto& e : Received()) {
    if (e.frame.type() == PacketType::Connect) out.push_back(e.at);
  }
  return out;
}

std::vector<PublishInfo> ScriptedBroker::Publishes() const {
  std::vector<PublishInfo> out;
  for (const auto& e : Received()) {
    if (auto info = ParsePublish(e.frame)) out.push_back(std::move(*info));
  }
  return out;
}

int ScriptedBroker::Count(PacketType type) const {
  int n = 0;
  for (const auto& e : Received()) n += e.frame.type() == type;
  return n;
}

bool ScriptedBroker::ScriptsDone() const {
  std::lock_guard lock(s_->mu);
  // Scripts left over mean connections that have not come: with two scripts and one connection,
  // nextScript is 1 and the answer is false.
  if (s_->nextScript < s_->scripts.size()) return false;
  for (const auto& c : s_->conns) {
    if (c->scripted && !c->finished) return false;
  }
  return true;
}

// ---- on a thread of its own ----

BrokerThread::BrokerThread(BrokerOptions options)
    : broker_(std::make_unique<ScriptedBroker>(io_, options)),
      work_(std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())) {
  // Set before the thread starts, so the flag needs no lock and calls from the test are posted
  // from the outset. The work guard made above keeps run() from returning while the broker is
  // idle; otherwise later posts would wait forever.
  broker_->s_->threaded = true;
  thread_ = std::thread([this] { io_.run(); });
}

BrokerThread::~BrokerThread() {
  // Close posts to the broker's thread and waits for it, so it must come while the loop still
  // runs. stop() then abandons what is still pending, such as a script in a long Wait, and lets
  // join return.
  broker_->Close();
  work_.reset();
  io_.stop();
  thread_.join();
  // ~ScriptedBroker calls Close again; with the flag still set it would post to a stopped
  // io_context and wait forever.
  broker_->s_->threaded = false;  // from here on everything happens on this thread
  broker_.reset();
}

}  // namespace ahu::testing
