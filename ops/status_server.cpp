#include "ops/status_server.h"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/metrics/process.h"
#include "base/tcp/address.h"
#include "base/tcp/timer.h"
#include "base/text/percent.h"
#include "metrics/gateway.h"
#include "metrics/terminals.h"
#include "ops/gzip.h"
#include "ops/http.h"
#include "ops/page.h"
#include "ops/terminals_json.h"
#include "ops/unit_metrics.h"
#include "ops/web_security.h"

namespace ahu::ops {
namespace {

using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// One accepted connection. The deadline closes the socket when it expires, which ends
// whatever read or write is under way; it holds the connection only weakly.
struct Connection : std::enable_shared_from_this<Connection> {
  // What the connection is doing: only a connection being answered is never cut off to
  // make room for another.
  enum class Phase { head, answering, lingering };

  Connection(tcp::socket s, asio::ip::address from, std::shared_ptr<const WebSecurity> security)
      : socket(std::move(s)),
        deadline(ahu::tcp::ContextExecutor(socket.get_executor())),
        from(from),
        security(std::move(security)) {
    if (this->security && this->security->tls) tls.emplace(socket, *this->security->tls);
  }

  // Reads and writes go through TLS when the connection has it.
  template <class Buffers>
  asio::awaitable<std::tuple<asio::error_code, size_t>> ReadSome(const Buffers& buffers) {
    if (tls) return tls->async_read_some(buffers, kNoThrow);
    return socket.async_read_some(buffers, kNoThrow);
  }
  template <class Buffers>
  asio::awaitable<std::tuple<asio::error_code, size_t>> Write(const Buffers& buffers) {
    if (tls) return asio::async_write(*tls, buffers, kNoThrow);
    return asio::async_write(socket, buffers, kNoThrow);
  }

  void Arm(std::chrono::milliseconds limit) {
    deadline.expires_after(limit);
    deadline.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Cut();
    });
  }

  // Ends the connection now: what it waits for fails, and it no longer counts as open.
  void Cut() {
    cut = true;
    asio::error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  ahu::tcp::Timer deadline;
  const asio::ip::address from;
  // The web configuration in force at the accept, which the whole exchange keeps.
  const std::shared_ptr<const WebSecurity> security;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  Phase phase = Phase::head;
  bool cut = false;
};

// The answer to a request without the right credentials.
std::string Unauthorized(const Request& r) {
  const std::string_view body = "unauthorized\n";
  std::string out =
      ResponseHead(401,
                   {{"WWW-Authenticate", "Basic realm=\"ahu-gateway\", charset=\"UTF-8\""},
                    {"Content-Type", "text/plain; charset=utf-8"}},
                   body.size(), r.http11);
  if (r.method != "HEAD") out.append(body);
  return out;
}

// An IPv4 client on the dual-stack socket of an empty host is the same client as on an
// IPv4 socket.
asio::ip::address ClientAddress(const tcp::socket& socket) {
  asio::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string MetricsText() {
  const metrics::ProcessFigures process = metrics::ReadProcessFigures();
  std::string out;
  out.reserve(32 * 1024);
  metrics::DefaultRegistry().Render(out);
  metrics::RenderProcessMetrics(process, out);
  return out;
}

// A body made on the server's thread, compressed there when the client takes gzip.
struct Body {
  Body(std::string text, bool gzip) : text(gzip ? Gzip(text) : std::move(text)), gzipped(gzip) {}
  std::string text;
  bool gzipped;
};

// A whole answer: the head, then the body unless the request is a HEAD.
std::string Framed(const Request& r, int status, std::string_view type, const Body& body,
                   std::optional<bool> gzipped = std::nullopt, std::vector<Header> extra = {}) {
  extra.push_back({"Content-Type", std::string(type)});
  extra.push_back({"Vary", "Accept-Encoding"});
  if (gzipped.value_or(body.gzipped)) extra.push_back({"Content-Encoding", "gzip"});
  std::string out = ResponseHead(status, extra, body.text.size(), r.http11);
  if (r.method != "HEAD") out.append(body.text);
  return out;
}

// The body is appended whatever the request's method was, so this serves refusals, where no parsed
// request is at hand.
std::string PlainAnswer(int status, std::string_view body, bool http11,
                        std::vector<Header> extra = {}) {
  extra.push_back({"Content-Type", "text/plain; charset=utf-8"});
  return ResponseHead(status, extra, body.size(), http11) + std::string(body);
}

}  // namespace

struct StatusServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::string address, StatusSources sources, StatusLimits limits)
      : io(io),
        address(std::move(address)),
        sources(std::move(sources)),
        limits(limits),
        acceptor(io),
        retryTimer(io.get_executor()) {}

  // Runs `fn` on the server's own thread and resumes on the io thread with its result.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> offload(F fn) {
    auto ex = co_await asio::this_coro::executor;
    // The result and fn live in this coroutine's frame and the worker uses them by reference. That
    // works because the frame stays suspended until the worker has posted the handler back.
    std::optional<R> result;
    auto hopOp = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          // The handler can only be moved, so a shared pointer carries it through the two posts.
          auto work = std::make_shared<decltype(handler)>(std::move(handler));
          // Tracked work keeps the io_context's run from returning for lack of work while the
          // result is still being made on the other thread.
          auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          asio::post(worker, [&result, &fn, work, tracked]() mutable {
            result.emplace(fn());
            // Calling the handler resumes the coroutine, so it is posted to the io executor and
            // not called here on the worker.
            asio::post(tracked, [work]() mutable { std::move (*work)(); });
          });
        },
        asio::use_awaitable);
    co_await std::move(hopOp);
    co_return std::move(*result);
  }

  asio::awaitable<Error> listen();
  asio::awaitable<void> serve();
  asio::awaitable<void> serveOne(std::shared_ptr<Connection> c);
  asio::awaitable<void> answer(Connection& c, const Request& r);
  asio::awaitable<void> answerTerminals(Connection& c, const Request& r, TerminalQuery query);
  asio::awaitable<void> linger(Connection& c);
  void maybeReload();
  asio::awaitable<void> reload();
  bool admit(const asio::ip::address& from);
  void refuse(tcp::socket& socket);
  void close();

  asio::io_context& io;
  std::string address;
  StatusSources sources;
  StatusLimits limits;
  tcp::acceptor acceptor;
  ahu::tcp::Timer retryTimer;
  asio::thread_pool worker{1};
  bool closed = false;
  size_t answering = 0;  // answers that take work, under way now
  // The web configuration (Server.StatusWebConfig): the one in force, its file, and what
  // was noticed of its files since.
  std::filesystem::path webConfig;
  std::shared_ptr<const WebSecurity> security;
  ahu::tcp::Clock::time_point lastCheck{};
  bool checking = false;
  std::vector<FileStamp> failedStamps;  // of a file that could not be used, not retried
  std::string failure;
  // The connections open now, oldest first; a connection that was cut off stays until its
  // task has ended, but no longer counts.
  std::vector<std::weak_ptr<Connection>> open;
  uint16_t port = 0;
};

asio::awaitable<Error> StatusServer::Impl::listen() {
  ahu::tcp::HostPort hostPort;
  if (std::error_code ec = ahu::tcp::SplitHostPort(address, hostPort)) {
    co_return Error::Format("listen tcp {}: {}", address, ec.message());
  }
  std::vector<tcp::endpoint> endpoints;
  if (hostPort.host.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), hostPort.port), tcp::endpoint(tcp::v4(), hostPort.port)};
  } else {
    tcp::resolver resolver(io);
    auto resolveOp =
        resolver.async_resolve(hostPort.host, std::to_string(hostPort.port),
                               tcp::resolver::passive | tcp::resolver::numeric_service, kNoThrow);
    auto [ec, results] = co_await std::move(resolveOp);
    if (ec) co_return Error::Format("listen tcp {}: {}", address, ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  asio::error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (closed) co_return Error::Format("listen tcp {}: closed", address);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An empty host takes IPv4 too on the IPv6 socket, where the system allows it.
    if (!ec && endpoint.protocol() == tcp::v6() && hostPort.host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) {
      port = acceptor.local_endpoint().port();
      co_return Error{};
    }
    last = ec;
    asio::error_code ignored;
    acceptor.close(ignored);
  }
  co_return Error::Format("listen tcp {}: {}", address, last.message());
}

void StatusServer::Impl::refuse(tcp::socket& socket) {
  static const std::string kBusy =
      PlainAnswer(503, "busy: too many status connections at once\n", true);
  metrics::Gateway().statusRefused.Inc();
  asio::error_code ignored;
  // A fresh socket takes a few hundred bytes at once; the answer is best effort (and
  // none on a TLS endpoint, whose clients would not read it).
  socket.non_blocking(true, ignored);
  if (!security || !security->tlsOn()) socket.send(asio::buffer(kBusy), 0, ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Room for a connection from `from`: when the server is full, or `from` at its own limit,
// the oldest connection still waiting for its head (from `from` in the second case) is
// cut off to make it; false when every connection that counts is being answered.
bool StatusServer::Impl::admit(const asio::ip::address& from) {
  std::erase_if(open, [](const auto& w) { return w.expired(); });
  auto counts = [](const Connection& c) { return !c.cut; };
  auto cutOldest = [&](auto&& pick) {
    for (const auto& weak : open) {
      const auto c = weak.lock();
      if (c && counts(*c) && c->phase != Connection::Phase::answering && pick(*c)) {
        c->Cut();
        metrics::Gateway().statusRefused.Inc();
        return true;
      }
    }
    return false;
  };
  size_t all = 0, fromThere = 0;
  for (const auto& weak : open) {
    const auto c = weak.lock();
    if (!c || !counts(*c)) continue;
    ++all;
    if (c->from == from) ++fromThere;
  }
  if (fromThere >= limits.maxPerAddress) {
    if (!cutOldest([&](const Connection& c) { return c.from == from; })) return false;
    --all;
  }
  if (all >= limits.maxConnections && !cutOldest([](const Connection&) { return true; })) {
    return false;
  }
  return true;
}

asio::awaitable<void> StatusServer::Impl::serve() {
  auto self = shared_from_this();
  while (!closed) {
    auto acceptOp = acceptor.async_accept(kNoThrow);
    auto [ec, socket] = co_await std::move(acceptOp);
    if (closed) break;
    if (ec) {
      // Out of descriptors or memory, or a client that gave up: the connection stays
      // queued (or is gone), so wait before trying again instead of spinning.
      retryTimer.expires_after(limits.acceptRetry);
      auto waitOp = retryTimer.async_wait(kNoThrow);
      co_await std::move(waitOp);
      continue;
    }
    const asio::ip::address from = ClientAddress(socket);
    maybeReload();
    if (!admit(from)) {
      refuse(socket);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), from, security);
    open.push_back(connection);
    asio::co_spawn(io, serveOne(std::move(connection)), asio::detached);
  }
}

asio::awaitable<void> StatusServer::Impl::serveOne(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  c->Arm(limits.headTimeout);  // the TLS handshake included
  if (c->tls) {
    auto handshakeOp = c->tls->async_handshake(asio::ssl::stream_base::server, kNoThrow);
    auto [ec] = co_await std::move(handshakeOp);
    if (ec) {
      asio::error_code ignored;
      c->deadline.cancel();
      c->socket.close(ignored);
      co_return;
    }
  }
  std::string head(limits.maxRequestHead, '\0');
  size_t have = 0;
  std::optional<size_t> end;
  bool unread = false;  // bytes of the request that were not read: a close would reset
  std::string refusal;
  while (!(end = HeadEnd(std::string_view(head.data(), have)))) {
    if (have == head.size()) {
      refusal = PlainAnswer(431, "request head too large\n", true);
      unread = true;
      break;
    }
    auto readOp = c->ReadSome(asio::buffer(head.data() + have, head.size() - have));
    auto [ec, n] = co_await std::move(readOp);
    if (ec) co_return;  // the client went, or the deadline closed the socket
    have += n;
  }
  if (refusal.empty()) {
    unread = have > *end;  // a body, or a second request
    const ParsedRequest parsed = ParseRequestHead(std::string_view(head.data(), *end));
    if (!parsed.request) {
      std::vector<Header> extra;
      if (parsed.status == 405) extra.push_back({"Allow", "GET, HEAD"});
      refusal =
          PlainAnswer(parsed.status, std::string(ReasonPhrase(parsed.status)) + "\n", true, extra);
    } else {
      c->phase = Connection::Phase::answering;
      c->Arm(limits.answerTimeout);
      auto answerOp = answer(*c, *parsed.request);
      co_await std::move(answerOp);
    }
  }
  if (!refusal.empty()) {
    c->phase = Connection::Phase::answering;
    c->Arm(limits.answerTimeout);
    auto writeOp = c->Write(asio::buffer(refusal));
    co_await std::move(writeOp);
  }
  asio::error_code ignored;
  if (!c->tls) c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (unread && !c->cut) {
    auto lingerOp = linger(*c);
    co_await std::move(lingerOp);
  }
  if (c->tls && !c->cut) {
    // The TLS end (close_notify), with the client's for at most lingerTimeout.
    c->phase = Connection::Phase::lingering;
    c->Arm(limits.lingerTimeout);
    auto shutdownOp = c->tls->async_shutdown(kNoThrow);
    co_await std::move(shutdownOp);
  }
  c->deadline.cancel();
  c->socket.close(ignored);
}

// The answer is out and the sending side shut: what the client still sends is read and
// dropped until it closes, for lingerTimeout and a bounded number of bytes at most. A
// close with unread bytes would send a reset, and a client that gets the reset before it
// has read the answer loses the answer.
asio::awaitable<void> StatusServer::Impl::linger(Connection& c) {
  constexpr size_t kMostBytes = 256 * 1024;
  c.phase = Connection::Phase::lingering;
  c.Arm(limits.lingerTimeout);
  std::array<char, 4096> sink;
  for (size_t dropped = 0; dropped < kMostBytes;) {
    auto readOp = c.ReadSome(asio::buffer(sink));
    auto [ec, n] = co_await std::move(readOp);
    if (ec) break;  // the client closed, or the deadline came
    dropped += n;
  }
}

asio::awaitable<void> StatusServer::Impl::answer(Connection& c, const Request& r) {
  std::string out;
  auto plain = [&](int status, std::string_view body) {
    out = ResponseHead(status, {{"Content-Type", "text/plain; charset=utf-8"}}, body.size(),
                       r.http11);
    if (r.method != "HEAD") out.append(body);
  };
  const bool terminals = r.path == "/terminals" || r.path.starts_with("/terminals/");
  const bool known = r.path == "/metrics" || terminals || r.path == "/" || r.path == "/index.html";
  // The probes answer without credentials: a balancer or a kubelet must reach them, and
  // they tell nothing but whether the gateway is up and why not.
  const bool authenticates = c.security && c.security->Authenticates();
  if (r.path == "/healthz") {
    const std::string stuck = sources.stuck ? sources.stuck() : std::string();
    plain(stuck.empty() ? 200 : 503, stuck.empty() ? "ok\n" : stuck);
  } else if (r.path == "/readyz") {
    const Readiness readiness = sources.readiness ? sources.readiness() : Readiness{};
    const ReadinessAnswer answer = AnswerReadiness(readiness, r.query);
    plain(answer.status, answer.body);
  } else if (!known && !authenticates) {
    plain(404, "not found\n");
  }
  if (!out.empty()) {
    auto writeOp = c.Write(asio::buffer(out));
    co_await std::move(writeOp);
    co_return;
  }

  // The rest take work, or hold the connection while a large body goes out: only a few
  // at a time, and a probe never waits behind them.
  if (answering >= limits.maxAnswering) {
    metrics::Gateway().statusRefused.Inc();
    plain(503, "busy: too many status answers at once\n");
    auto writeOp = c.Write(asio::buffer(out));
    co_await std::move(writeOp);
    co_return;
  }
  ++answering;
  struct Slot {
    size_t& n;
    ~Slot() { --n; }
  } slot{answering};

  if (authenticates) {
    // bcrypt takes tens of milliseconds: on the server's thread.
    auto check = [passwords = c.security->passwords, authorization = r.authorization] {
      return !authorization.empty() && passwords->Check(authorization);
    };
    auto checkOp = offload(check);
    const bool allowed = co_await std::move(checkOp);
    if (!allowed) {
      CountUnauthorized();
      out = Unauthorized(r);
    } else if (!known) {
      plain(404, "not found\n");
    }
    if (!out.empty()) {
      auto writeOp = c.Write(asio::buffer(out));
      co_await std::move(writeOp);
      co_return;
    }
  }

  if (r.path == "/terminals" && !r.query.empty()) {
    const auto query = ParseTerminalQuery(r.query);
    if (const auto* wrong = std::get_if<std::string>(&query)) {
      plain(400, *wrong + "\n");
    } else if (std::get<TerminalQuery>(query).Paged()) {
      const metrics::TerminalTable* table = sources.terminals;
      auto page = [table, q = std::get<TerminalQuery>(query), gzip = r.acceptsGzip] {
        static const metrics::TerminalTable kNone;
        return Body{TerminalsPage(table != nullptr ? *table : kNone, q), gzip};
      };
      auto pageOp = offload(page);
      const Body body = co_await std::move(pageOp);
      out = Framed(r, 200, "application/json", body);
    } else {
      auto listOp = answerTerminals(c, r, std::get<TerminalQuery>(query));
      co_await std::move(listOp);
      co_return;
    }
  } else if (r.path == "/terminals") {
    auto listOp = answerTerminals(c, r, {});
    co_await std::move(listOp);
    co_return;
  } else if (terminals) {
    const auto id = text::PercentDecode(r.path.substr(std::string_view("/terminals/").size()));
    const metrics::TerminalTable* table = sources.terminals;
    auto detail = [table, id, gzip = r.acceptsGzip]() -> std::optional<Body> {
      if (table == nullptr || !id) return std::nullopt;
      auto json = TerminalDetailJson(*table, *id);
      if (!json) return std::nullopt;
      return Body{std::move(*json), gzip};
    };
    auto detailOp = offload(detail);
    const std::optional<Body> body = co_await std::move(detailOp);
    if (body) {
      out = Framed(r, 200, "application/json", *body);
    } else {
      plain(404, "no such unit\n");
    }
  } else if (r.path == "/metrics") {
    if (sources.sample) sources.sample();
    const metrics::TerminalTable* table = sources.terminals;
    auto render = [table, gzip = r.acceptsGzip] {
      if (table != nullptr) {
        metrics::Gateway().terminalsConnected.Set(static_cast<int64_t>(table->Open()));
        metrics::Gateway().terminalsRegistered.Set(static_cast<int64_t>(table->Registered()));
      }
      SampleUnitMetrics(table);
      return Body{MetricsText(), gzip};
    };
    auto renderOp = offload(render);
    const Body body = co_await std::move(renderOp);
    out = Framed(r, 200, "text/plain; version=0.0.4; charset=utf-8", body);
  } else {
    static const std::string kGzippedPage = Gzip(StatusPage());
    const Body page{r.acceptsGzip ? kGzippedPage : std::string(StatusPage()), false};
    out = Framed(r, 200, "text/html; charset=utf-8", page, r.acceptsGzip,
                 {{"Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'"}});
  }
  auto writeOp = c.Write(asio::buffer(out));
  co_await std::move(writeOp);
}

asio::awaitable<void> StatusServer::Impl::answerTerminals(Connection& c, const Request& r,
                                                          TerminalQuery query) {
  static const metrics::TerminalTable kNone;
  std::vector<Header> headers = {{"Content-Type", "application/json"}, {"Vary", "Accept-Encoding"}};
  if (r.acceptsGzip) headers.push_back({"Content-Encoding", "gzip"});
  const std::string headText = ResponseHead(200, headers, std::nullopt, r.http11);
  auto headOp = c.Write(asio::buffer(headText));
  if (auto [ec, n] = co_await std::move(headOp); ec) co_return;
  if (r.method == "HEAD") co_return;
  TerminalsJson body(sources.terminals != nullptr ? *sources.terminals : kNone, std::move(query));
  std::optional<GzipStream> gzip;
  if (r.acceptsGzip) gzip.emplace();
  std::string piece, compressed;
  const size_t step = limits.chunkBytes;
  while (true) {
    piece.clear();
    compressed.clear();
    // The piece is made, and compressed, on the server's own thread.
    auto next = [&body, &piece, &gzip, &compressed, step] {
      const bool more = body.Next(piece, step);
      if (gzip) {
        gzip->Append(piece, compressed);
        if (!more) gzip->Finish(compressed);
        piece.swap(compressed);
      }
      return more || !piece.empty();
    };
    auto nextOp = offload(next);
    const bool more = co_await std::move(nextOp);
    if (!more) break;
    if (piece.empty()) continue;  // zlib holds it all for now
    // The chunk's framing around the piece, without copying the piece.
    const std::string size = r.http11 ? fmt::format("{:x}\r\n", piece.size()) : std::string();
    const std::array<asio::const_buffer, 3> framed = {
        asio::buffer(size), asio::buffer(piece),
        asio::buffer(r.http11 ? "\r\n" : "", r.http11 ? 2 : 0)};
    auto writeOp = c.Write(framed);
    auto [ec, n] = co_await std::move(writeOp);
    if (ec) co_return;
  }
  if (r.http11) {
    const std::string last = Chunk({});
    auto writeOp = c.Write(asio::buffer(last));
    co_await std::move(writeOp);
  }
}

// At most once every webConfigCheck, on a new connection: whether a file of the web
// configuration has changed, looked at (and read again) on the server's own thread.
void StatusServer::Impl::maybeReload() {
  if (webConfig.empty() || checking || closed) return;
  const auto now = ahu::tcp::Clock::now();
  if (now - lastCheck < limits.webConfigCheck) return;
  lastCheck = now;
  checking = true;
  asio::co_spawn(io, reload(), asio::detached);
}

asio::awaitable<void> StatusServer::Impl::reload() {
  auto self = shared_from_this();
  struct Outcome {
    bool changed = false;
    std::shared_ptr<const WebSecurity> loaded;
    std::string wrong;
    std::vector<FileStamp> stamps;
  };
  auto look = [file = webConfig, current = security, failed = failedStamps] {
    Outcome o;
    const bool before = failed.empty() ? Changed(current->stamps) : Changed(failed);
    if (!before) return o;
    o.changed = true;
    auto loaded = LoadWebSecurity(file);
    if (auto* wrong = std::get_if<std::string>(&loaded)) {
      o.wrong = *wrong;
      // What the files are now, so that the same fault is not read again and again.
      o.stamps = current->stamps;
      for (FileStamp& s : o.stamps) s = StampOf(s.path);
    } else {
      o.loaded = std::get<std::shared_ptr<const WebSecurity>>(loaded);
    }
    return o;
  };
  auto lookOp = offload(look);
  Outcome o = co_await std::move(lookOp);
  checking = false;
  if (!o.changed || closed) co_return;
  if (o.loaded) {
    security = std::move(o.loaded);
    failedStamps.clear();
    failure.clear();
    log::Infof("status endpoint: web configuration {} read again", webConfig.string());
    co_return;
  }
  failedStamps = std::move(o.stamps);
  if (o.wrong != failure) {
    log::Errorf("status endpoint: web configuration not used, the one before stays: {}", o.wrong);
    failure = o.wrong;
  }
}

void StatusServer::Impl::close() {
  closed = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  retryTimer.cancel();
  for (auto& weak : open) {
    if (auto c = weak.lock()) c->Cut();
  }
  open.clear();
}

StatusServer::StatusServer(asio::io_context& io, std::string address, StatusSources sources,
                           StatusLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(address), std::move(sources), limits)) {
  DeclareUnitMetrics();  // every series is there from the first scrape
}

// Does not close the sockets, which is Close's part; it stops further accepts and waits for the
// worker. Coroutines still suspended keep Impl alive through their own pointer.
StatusServer::~StatusServer() {
  impl_->closed = true;
  // Work handed to the server's thread finishes and posts its result to the io_context.
  impl_->worker.join();
}

Error StatusServer::UseWebConfig(std::filesystem::path file) {
  auto loaded = LoadWebSecurity(file);
  if (auto* wrong = std::get_if<std::string>(&loaded)) return Error::New(*wrong);
  impl_->webConfig = std::move(file);
  impl_->security = std::get<std::shared_ptr<const WebSecurity>>(std::move(loaded));
  impl_->lastCheck = ahu::tcp::Clock::now();
  return {};
}

bool StatusServer::UsesTls() const { return impl_->security && impl_->security->tlsOn(); }

asio::awaitable<Error> StatusServer::Listen() { return impl_->listen(); }
// Needs a successful Listen first, since it accepts on the socket opened there.
asio::awaitable<void> StatusServer::Serve() { return impl_->serve(); }
void StatusServer::Close() { impl_->close(); }
// Stays 0 until Listen has succeeded.
uint16_t StatusServer::Port() const { return impl_->port; }

}  // namespace ahu::ops
